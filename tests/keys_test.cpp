/*
 * Checks keysym_to_velmora_key, the function that turns an xkbcommon keysym into a VelmoraKeys
 * value, over one table of expected pairs. The table drives the first test, which demands the
 * right key for every row, and the last one, which demands an exception for every value up to
 * 0x1ffff that has no row. Between them, a handful of chosen keysyms pin down the exact text of
 * that exception. The function takes nothing but the keysym, and the tests share only the constant
 * table, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <xkbcommon/xkbcommon.h>
import Velmora.Graphics;

using namespace Velmora;

namespace {
    // One expected pair, with the keysym held twice: as the xkbcommon constant and as a number
    // written out by hand.
    struct Mapped {
        xkb_keysym_t sym;
        // Compared with sym in the first test, so a constant that differs from the number noted
        // here is reported. The last test builds its set of mapped values from this field, not
        // from sym.
        std::uint32_t value;
        VelmoraKeys key;
    };

    // The order of the rows has no effect, since the tests loop over them or collect them in sets.
    // A new mapping needs a row here and the count 101 raised in each place where it stands, the
    // sweep's final sum included. Letters appear in lower case only, and keypad digits are rows
    // apart from the main digits: 0x0030 gives _0 while 0xffb0 gives keypad_0.
    const Mapped mapped[] = {{XKB_KEY_a, 0x0061, VelmoraKeys::A},
                             {XKB_KEY_b, 0x0062, VelmoraKeys::B},
                             {XKB_KEY_c, 0x0063, VelmoraKeys::C},
                             {XKB_KEY_d, 0x0064, VelmoraKeys::D},
                             {XKB_KEY_e, 0x0065, VelmoraKeys::E},
                             {XKB_KEY_f, 0x0066, VelmoraKeys::F},
                             {XKB_KEY_g, 0x0067, VelmoraKeys::G},
                             {XKB_KEY_h, 0x0068, VelmoraKeys::H},
                             {XKB_KEY_i, 0x0069, VelmoraKeys::I},
                             {XKB_KEY_j, 0x006a, VelmoraKeys::J},
                             {XKB_KEY_k, 0x006b, VelmoraKeys::K},
                             {XKB_KEY_l, 0x006c, VelmoraKeys::L},
                             {XKB_KEY_m, 0x006d, VelmoraKeys::M},
                             {XKB_KEY_n, 0x006e, VelmoraKeys::N},
                             {XKB_KEY_o, 0x006f, VelmoraKeys::O},
                             {XKB_KEY_p, 0x0070, VelmoraKeys::P},
                             {XKB_KEY_q, 0x0071, VelmoraKeys::Q},
                             {XKB_KEY_r, 0x0072, VelmoraKeys::R},
                             {XKB_KEY_s, 0x0073, VelmoraKeys::S},
                             {XKB_KEY_t, 0x0074, VelmoraKeys::T},
                             {XKB_KEY_u, 0x0075, VelmoraKeys::U},
                             {XKB_KEY_v, 0x0076, VelmoraKeys::V},
                             {XKB_KEY_w, 0x0077, VelmoraKeys::W},
                             {XKB_KEY_x, 0x0078, VelmoraKeys::X},
                             {XKB_KEY_y, 0x0079, VelmoraKeys::Y},
                             {XKB_KEY_z, 0x007a, VelmoraKeys::Z},
                             {XKB_KEY_0, 0x0030, VelmoraKeys::_0},
                             {XKB_KEY_1, 0x0031, VelmoraKeys::_1},
                             {XKB_KEY_2, 0x0032, VelmoraKeys::_2},
                             {XKB_KEY_3, 0x0033, VelmoraKeys::_3},
                             {XKB_KEY_4, 0x0034, VelmoraKeys::_4},
                             {XKB_KEY_5, 0x0035, VelmoraKeys::_5},
                             {XKB_KEY_6, 0x0036, VelmoraKeys::_6},
                             {XKB_KEY_7, 0x0037, VelmoraKeys::_7},
                             {XKB_KEY_8, 0x0038, VelmoraKeys::_8},
                             {XKB_KEY_9, 0x0039, VelmoraKeys::_9},
                             {XKB_KEY_KP_0, 0xffb0, VelmoraKeys::keypad_0},
                             {XKB_KEY_KP_1, 0xffb1, VelmoraKeys::keypad_1},
                             {XKB_KEY_KP_2, 0xffb2, VelmoraKeys::keypad_2},
                             {XKB_KEY_KP_3, 0xffb3, VelmoraKeys::keypad_3},
                             {XKB_KEY_KP_4, 0xffb4, VelmoraKeys::keypad_4},
                             {XKB_KEY_KP_5, 0xffb5, VelmoraKeys::keypad_5},
                             {XKB_KEY_KP_6, 0xffb6, VelmoraKeys::keypad_6},
                             {XKB_KEY_KP_7, 0xffb7, VelmoraKeys::keypad_7},
                             {XKB_KEY_KP_8, 0xffb8, VelmoraKeys::keypad_8},
                             {XKB_KEY_KP_9, 0xffb9, VelmoraKeys::keypad_9},
                             {XKB_KEY_F1, 0xffbe, VelmoraKeys::F1},
                             {XKB_KEY_F2, 0xffbf, VelmoraKeys::F2},
                             {XKB_KEY_F3, 0xffc0, VelmoraKeys::F3},
                             {XKB_KEY_F4, 0xffc1, VelmoraKeys::F4},
                             {XKB_KEY_F5, 0xffc2, VelmoraKeys::F5},
                             {XKB_KEY_F6, 0xffc3, VelmoraKeys::F6},
                             {XKB_KEY_F7, 0xffc4, VelmoraKeys::F7},
                             {XKB_KEY_F8, 0xffc5, VelmoraKeys::F8},
                             {XKB_KEY_F9, 0xffc6, VelmoraKeys::F9},
                             {XKB_KEY_F10, 0xffc7, VelmoraKeys::F10},
                             {XKB_KEY_F11, 0xffc8, VelmoraKeys::F11},
                             {XKB_KEY_F12, 0xffc9, VelmoraKeys::F12},
                             {XKB_KEY_space, 0x0020, VelmoraKeys::Space},
                             {XKB_KEY_apostrophe, 0x0027, VelmoraKeys::quote},
                             {XKB_KEY_comma, 0x002c, VelmoraKeys::comma},
                             {XKB_KEY_minus, 0x002d, VelmoraKeys::minus},
                             {XKB_KEY_period, 0x002e, VelmoraKeys::period},
                             {XKB_KEY_slash, 0x002f, VelmoraKeys::slash},
                             {XKB_KEY_semicolon, 0x003b, VelmoraKeys::semicolon},
                             {XKB_KEY_equal, 0x003d, VelmoraKeys::equal},
                             {XKB_KEY_bracketleft, 0x005b, VelmoraKeys::bracket_left},
                             {XKB_KEY_backslash, 0x005c, VelmoraKeys::backslash},
                             {XKB_KEY_bracketright, 0x005d, VelmoraKeys::bracket_right},
                             {XKB_KEY_grave, 0x0060, VelmoraKeys::grave},
                             {XKB_KEY_BackSpace, 0xff08, VelmoraKeys::Backspace},
                             {XKB_KEY_Tab, 0xff09, VelmoraKeys::Tab},
                             {XKB_KEY_Return, 0xff0d, VelmoraKeys::Enter},
                             {XKB_KEY_Scroll_Lock, 0xff14, VelmoraKeys::ScrollLock},
                             {XKB_KEY_Escape, 0xff1b, VelmoraKeys::Escape},
                             {XKB_KEY_Home, 0xff50, VelmoraKeys::Home},
                             {XKB_KEY_Left, 0xff51, VelmoraKeys::Left},
                             {XKB_KEY_Up, 0xff52, VelmoraKeys::Up},
                             {XKB_KEY_Right, 0xff53, VelmoraKeys::Right},
                             {XKB_KEY_Down, 0xff54, VelmoraKeys::Down},
                             {XKB_KEY_Page_Up, 0xff55, VelmoraKeys::PageUp},
                             {XKB_KEY_Page_Down, 0xff56, VelmoraKeys::PageDown},
                             {XKB_KEY_End, 0xff57, VelmoraKeys::End},
                             {XKB_KEY_Insert, 0xff63, VelmoraKeys::Insert},
                             {XKB_KEY_Num_Lock, 0xff7f, VelmoraKeys::NumLock},
                             {XKB_KEY_KP_Enter, 0xff8d, VelmoraKeys::keypad_enter},
                             {XKB_KEY_KP_Multiply, 0xffaa, VelmoraKeys::keypad_multiply},
                             {XKB_KEY_KP_Add, 0xffab, VelmoraKeys::keypad_plus},
                             {XKB_KEY_KP_Subtract, 0xffad, VelmoraKeys::keypad_minus},
                             {XKB_KEY_KP_Decimal, 0xffae, VelmoraKeys::keypad_decimal},
                             {XKB_KEY_KP_Divide, 0xffaf, VelmoraKeys::keypad_divide},
                             {XKB_KEY_Shift_L, 0xffe1, VelmoraKeys::LeftShift},
                             {XKB_KEY_Shift_R, 0xffe2, VelmoraKeys::RightShift},
                             {XKB_KEY_Control_L, 0xffe3, VelmoraKeys::LeftCtrl},
                             {XKB_KEY_Control_R, 0xffe4, VelmoraKeys::RightCtrl},
                             {XKB_KEY_Caps_Lock, 0xffe5, VelmoraKeys::CapsLock},
                             {XKB_KEY_Alt_L, 0xffe9, VelmoraKeys::LeftAlt},
                             {XKB_KEY_Alt_R, 0xffea, VelmoraKeys::RightAlt},
                             {XKB_KEY_Super_L, 0xffeb, VelmoraKeys::LeftSuper},
                             {XKB_KEY_Super_R, 0xffec, VelmoraKeys::RightSuper},
                             {XKB_KEY_Delete, 0xffff, VelmoraKeys::Delete}};

    // Goes through the table row by row. A wrong key fails its own row and the loop carries on,
    // but an exception from the function ends the test at that row.
    TEST(KeyMapping, EveryMappedKeysymGivesItsKey) {
        std::set<int> keys;
        std::set<std::uint32_t> syms;
        for (const Mapped& m : mapped) {
            EXPECT_EQ(m.sym, m.value) << "keysym value";
            EXPECT_EQ(keysym_to_velmora_key(m.sym), m.key) << m.value;
            // The sets drop duplicates, so their sizes show whether the mapping is one to one: two
            // rows sharing a key would leave 100 entries here while the table still has 101.
            keys.insert(static_cast<int>(m.key));
            syms.insert(m.sym);
        }
        // Guards against a row being lost or added unnoticed; the loop alone would pass with a
        // shorter table.
        EXPECT_EQ(std::size(mapped), 101u);
        EXPECT_EQ(keys.size(), 101u);
        EXPECT_EQ(syms.size(), 101u);
        // The keys without a keysym are exactly the 19 from print_screen on.
        for (int k : keys) {
            // Compares by enumerator value, so this depends on the declaration order of
            // VelmoraKeys: a key with a row here has to be declared before print_screen.
            EXPECT_LT(k, static_cast<int>(VelmoraKeys::print_screen));
        }
    }

    // Returns the text of the exception raised for sym. If nothing is raised the result is "no
    // error", which matches none of the expected messages, so a keysym that is mapped by mistake
    // shows up as a plain mismatch. An exception that isn't a std::runtime_error passes through
    // and fails the calling test.
    std::string MessageFor(xkb_keysym_t sym) {
        try {
            keysym_to_velmora_key(sym);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "no error";
    }

    // The texts are compared whole, so a change to the function's wording has to be made in every
    // row here too.
    TEST(KeyMapping, UnmappedKeysymsRaiseWithTheirDecimalValue) {
        struct Unmapped {
            xkb_keysym_t sym;
            const char* message;
        };
        // The cases sit at edges of the table. Capital A (65) raises although lower-case a (97) is
        // mapped, F13 (65482) comes right after F12 (65481), and KP_Separator (65452) fills the
        // gap between KP_Add and KP_Subtract. The volume key and 0xffffffff lie beyond the range
        // the last test sweeps, and the latter also shows that the number is printed unsigned, as
        // 4294967295 and not -1.
        for (const Unmapped& u :
             {Unmapped{XKB_KEY_A, "Unkown XKB_KEY: 65"}, Unmapped{XKB_KEY_Z, "Unkown XKB_KEY: 90"},
              Unmapped{XKB_KEY_KP_Separator, "Unkown XKB_KEY: 65452"},
              Unmapped{XKB_KEY_NoSymbol, "Unkown XKB_KEY: 0"},
              Unmapped{XKB_KEY_Print, "Unkown XKB_KEY: 65377"},
              Unmapped{XKB_KEY_F13, "Unkown XKB_KEY: 65482"},
              Unmapped{XKB_KEY_KP_Space, "Unkown XKB_KEY: 65408"},
              Unmapped{XKB_KEY_XF86AudioRaiseVolume, "Unkown XKB_KEY: 269025043"},
              Unmapped{0xffffffffu, "Unkown XKB_KEY: 4294967295"}}) {
            EXPECT_EQ(MessageFor(u.sym), u.message);
        }
    }

    // Tries the function on every value without a row, so a mapping added to it within this range
    // fails until the table has it too.
    TEST(KeyMapping, NothingOutsideTheTableMaps) {
        std::set<std::uint32_t> syms;
        for (const Mapped& m : mapped) {
            syms.insert(m.value);
        }
        int raised = 0;
        // The bound is inclusive, giving 0x20000 = 131072 values. The highest value in the table
        // is 0xffff, so the sweep covers all the rows and as many values again above them.
        for (std::uint32_t sym = 0; sym <= 0x1ffff; sym++) {
            if (syms.count(sym) == 0) {
                EXPECT_THROW(keysym_to_velmora_key(sym), std::runtime_error) << sym;
                // Counts the values that were checked, even where the expectation above failed,
                // because EXPECT_THROW reports a failure and carries on.
                raised++;
            }
        }
        // 131072 - 101 = 130971. The sum holds only if the table's values are distinct and all lie
        // inside the sweep; one duplicate would leave 100 values to skip and make the count
        // 130972.
        EXPECT_EQ(raised, 0x20000 - 101);
    }
} // namespace
