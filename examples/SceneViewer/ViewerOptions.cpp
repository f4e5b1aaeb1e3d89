/*
 * Reads the command line in one pass from left to right and returns either what to show or a
 * message with an exit status. The first argument that cannot be followed ends the pass, and so
 * does a request for help, so later arguments are not looked at. Rules that tie one argument to
 * another are checked after the loop, which lets them come in any order. Present modes are kept in
 * one table that serves both the parsing of words and the naming of modes in messages.
 */
#include "ViewerOptions.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace SceneViewer {
    namespace {
        // Starts from a fresh result, so options parsed before the failure or the help request are
        // dropped and keep their defaults.
        ViewerArguments Ending(ViewerArguments::Action action, int status, std::string message) {
            ViewerArguments ending;
            ending.action = action;
            ending.status = status;
            ending.message = std::move(message);
            return ending;
        }

        // Wraps each parse error the same way, so callers pass only the middle part: "the model
        // file name is empty" becomes "SceneViewer: the model file name is empty (see SceneViewer
        // --help)".
        ViewerArguments Fail(std::string message) {
            return Ending(ViewerArguments::Action::Fail, usageStatus,
                          "SceneViewer: " + std::move(message) + " (see SceneViewer --help)");
        }

        constexpr std::string_view framesOption = "--frames-in-flight";
        // The position gives the number: the entry at index k stands for k + 1. The words must
        // therefore run up from 1 without a gap.
        constexpr std::string_view frameCounts[] = {"1", "2", "3"};
        struct NamedMode {
            std::string_view word;
            std::string_view name;
            VkPresentModeKHR mode;
        };
        // Searched by `word` when parsing and by `mode` when naming. A mode added here must also
        // be added to `presentWords` and to the usage text, which list the words by hand.
        constexpr NamedMode presentModes[] = {
            {"fifo", "FIFO", VK_PRESENT_MODE_FIFO_KHR},
            {"mailbox", "MAILBOX", VK_PRESENT_MODE_MAILBOX_KHR},
            {"immediate", "IMMEDIATE", VK_PRESENT_MODE_IMMEDIATE_KHR},
        };
        constexpr std::string_view presentOption = "--present";
        constexpr std::string_view presentWords = "fifo, mailbox or immediate";
    } // namespace

    ViewerArguments ParseViewerArguments(std::span<const std::string_view> arguments) {
        ViewerArguments parsed;
        bool optionsEnded = false;
        bool haveModel = false;
        bool haveSize = false;
        for (std::size_t i = 0; i < arguments.size(); i++) {
            const std::string_view argument = arguments[i];
            // The size test also keeps `front()` from being called on an empty argument. A lone
            // "-" has size 1, so it counts as a model name and not as an option.
            const bool option = !optionsEnded && argument.size() > 1 && argument.front() == '-';
            if (option && argument == framesOption) {
                // Moving `i` onto the value keeps the loop from reading it again as an argument of
                // its own. Whatever follows is taken as the value, so `--frames-in-flight --watch`
                // fails with "--watch" as the rejected count.
                const std::string_view count = i + 1 < arguments.size() ? arguments[++i] : "";
                const auto known = std::find(std::begin(frameCounts), std::end(frameCounts), count);
                if (known == std::end(frameCounts)) {
                    return Fail(std::string(framesOption) + " takes 1, 2 or 3, not \"" +
                                std::string(count) + "\"");
                }
                // "2" is found at index 1, which gives 2 frames.
                parsed.framesInFlight = static_cast<std::uint32_t>(known - frameCounts) + 1;
            } else if (option && argument == "--") {
                // From here on `option` is false for each argument, so a second "--" would be
                // taken as the model name.
                optionsEnded = true;
            } else if (option && (argument == "--help" || argument == "-h")) {
                // Help wins over mistakes that come later on the line, but an unknown option
                // before it has already failed.
                return Ending(ViewerArguments::Action::Help, 0, ViewerUsage());
            } else if (option && argument == "--output") {
                // The bounds test must come first, as the second test reads the next argument. An
                // empty name is refused because an empty `output` means, after the loop, that no
                // picture was asked for.
                if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
                    return Fail("--output needs a file name");
                }
                parsed.output = arguments[++i];
            } else if (option && argument == "--size") {
                const std::string_view word = i + 1 < arguments.size() ? arguments[++i] : "";
                const std::optional<PictureSize> size = PictureSizeNamed(word);
                if (!size) {
                    return Fail("--size takes WIDTHxHEIGHT in pixels, such as 1280x720, not \"" +
                                std::string(word) + "\"");
                }
                // A repeated option replaces the earlier value: `--size 10x10 --size 20x20` keeps
                // 20x20. A second model, by contrast, is an error.
                parsed.size = *size;
                // `size` has a default, so its value cannot tell whether the option was given;
                // this flag can.
                haveSize = true;
            } else if (option && argument == "--watch") {
                parsed.watch = true;
            } else if (option && argument == presentOption) {
                if (i + 1 == arguments.size()) {
                    return Fail("--present needs a mode: " + std::string(presentWords));
                }
                const std::string_view word = arguments[++i];
                const std::optional<VkPresentModeKHR> mode = PresentModeNamed(word);
                if (!mode) {
                    return Fail("unknown present mode \"" + std::string(word) + "\" (" +
                                std::string(presentWords) + ")");
                }
                parsed.present = *mode;
            } else if (option) {
                return Fail("unknown option \"" + std::string(argument) + "\"");
            } else if (haveModel) {
                // Tested before the empty-name case, so an empty argument after a model is
                // reported as a second model.
                return Fail("more than one model given: \"" + parsed.model + "\" and \"" +
                            std::string(argument) + "\"");
            } else if (argument.empty()) {
                return Fail("the model file name is empty");
            } else {
                parsed.model = argument;
                haveModel = true;
            }
        }
        // Checked only now because the model may follow the option, as in `--watch scene.obj`.
        if (parsed.watch && !haveModel) {
            return Fail("--watch needs a model file");
        }
        if (haveSize && parsed.output.empty()) {
            return Fail("--size needs --output");
        }
        if (parsed.watch && !parsed.output.empty()) {
            return Fail("--watch and --output cannot go together");
        }
        return parsed;
    }

    // The defaults and limits in this text are written out by hand (1280x720, 3 frames, fifo), so
    // a change to `ViewerArguments`, `PictureSize` or the tables above has to be repeated here.
    std::string ViewerUsage() {
        return "Usage: SceneViewer [--present MODE] [--frames-in-flight N] [--watch] "
               "[--output PICTURE.png [--size WxH]] [MODEL]\n"
               "\n"
               "A ray-traced scene viewer. Without MODEL it shows a built-in scene of boxes,\n"
               "triangles and spheres on a ground plane, some of them moving; with MODEL it\n"
               "shows that model file (glTF 2.0, OBJ, PLY, STL and the other formats Assimp\n"
               "reads), framed by its bounding box.\n"
               "\n"
               "Controls:\n"
               "  W A S D, arrow keys   move the camera\n"
               "  left mouse button     hold and drag to orbit\n"
               "  scroll wheel          zoom\n"
               "  Space                 pause or resume the motion\n"
               "  R                     reset the camera\n"
               "  F                     toggle fullscreen\n"
               "  H                     show the controls in the title for a few seconds\n"
               "  Escape, Q             quit\n"
               "\n"
               "Options:\n"
               "  --present MODE        how frames reach the screen: fifo (the default; at the\n"
               "                        display's pace, never tearing), mailbox (the newest\n"
               "                        frame replaces a waiting one) or immediate (at once,\n"
               "                        possibly tearing); where the display lacks it, fifo\n"
               "  -h, --help            show this text and exit\n"
               "  --output PICTURE.png  render one frame without a window (no compositor\n"
               "                        needed), as the window would show it first, write it\n"
               "                        as a PNG file and exit\n"
               "  --size WxH            the picture's size in pixels (default 1280x720)\n"
               "  --frames-in-flight N  frames drawn ahead, 1 to 3 (default 3; 1 waits for\n"
               "                        each frame before the next begins)\n"
               "  --watch               reload MODEL when it, or a file beside it (a texture,\n"
               "                        a .bin or .mtl), changes on disk; a save that cannot be\n"
               "                        loaded keeps the last good model\n"
               "\n"
               "Exit status: 0 when closed (or the picture is written), 1 when the model cannot\n"
               "be loaded or the picture cannot be rendered or written, 2 for a bad command\n"
               "line.\n";
    }

    // Splits at the first lower-case "x" and needs a whole number on each side. "1280x720x2" fails
    // because the height part is "720x2", where reading stops before the end.
    std::optional<PictureSize> PictureSizeNamed(std::string_view word) {
        const auto side = [](std::string_view digits) -> std::optional<std::uint32_t> {
            std::uint32_t value = 0;
            const char* end = digits.data() + digits.size();
            // `from_chars` skips no spaces and takes no minus sign for an unsigned type. It
            // reports overflow as an error, so 4294967295 is the largest side and 4294967296 is
            // refused. Comparing `stop` with `end` catches trailing characters, as in "720p".
            const auto [stop, error] = std::from_chars(digits.data(), end, value);
            if (digits.empty() || error != std::errc{} || stop != end || value == 0 ||
                digits.front() == '+') {
                return std::nullopt;
            }
            return value;
        };
        const std::size_t cross = word.find('x');
        if (cross == std::string_view::npos) {
            return std::nullopt;
        }
        const std::optional<std::uint32_t> width = side(word.substr(0, cross));
        // With nothing after the cross, as in "1280x", the start equals the word's length;
        // `substr` allows that and gives an empty view, which `side` refuses.
        const std::optional<std::uint32_t> height = side(word.substr(cross + 1));
        if (!width || !height) {
            return std::nullopt;
        }
        return PictureSize{*width, *height};
    }

    // The comparison is exact and case counts: "fifo" is found, "FIFO" is not.
    std::optional<VkPresentModeKHR> PresentModeNamed(std::string_view word) {
        for (const NamedMode& named : presentModes) {
            if (named.word == word) {
                return named.mode;
            }
        }
        return std::nullopt;
    }

    // The views point at string literals, so they stay valid for the whole run. A mode outside the
    // table, such as relaxed FIFO, is named "other".
    std::string_view PresentModeName(VkPresentModeKHR mode) {
        for (const NamedMode& named : presentModes) {
            if (named.mode == mode) {
                return named.name;
            }
        }
        return "other";
    }

    std::string PresentFallbackLine(VkPresentModeKHR requested) {
        return "SceneViewer: the display offers no " + std::string(PresentModeName(requested)) +
               " presentation; presenting in FIFO";
    }

    // Messages from loaders can span several lines; turning each line break into a space keeps the
    // report on one.
    std::string ModelFailureLine(std::string_view reason) {
        std::string line = "SceneViewer: " + std::string(reason);
        std::replace(line.begin(), line.end(), '\n', ' ');
        return line;
    }
} // namespace SceneViewer
