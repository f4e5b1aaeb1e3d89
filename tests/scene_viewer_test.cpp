// SceneViewer's device-free parts: the command line, the generated meshes and scene, the
// camera controls and the title.
#include <gtest/gtest.h>
#include <array>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <vulkan/vulkan.h>
#include "KeyHold.h"
#include "OrbitCamera.h"
#include "ViewerOptions.h"
#include "ViewerTitle.h"
#include "ViewerGeometry.h"
#include "BuiltInScene.h"
#include "ViewerCamera.h"
#include "ViewerMaterials.h"

using namespace SceneViewer;

namespace {
    using Action = ViewerArguments::Action;

    // One row of the command line table. The action decides which of the later fields are
    // compared: a Run row uses model and present, a Fail row uses mentioning, a Help row uses
    // neither. Rows are filled by position, so a new field belongs at the end with a default, as
    // present has.
    struct ArgumentCase {
        const char* name;
        std::vector<std::string_view> arguments;
        Action action;
        int status;
        std::string model;                                   // for Run
        std::string mentioning;                              // for Fail: the message names it
        VkPresentModeKHR present = VK_PRESENT_MODE_FIFO_KHR; // for Run
    };

    // GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the
    // namespace of ArgumentCase. Without it a failing row is printed as the raw bytes of the
    // struct.
    void PrintTo(const ArgumentCase& c, std::ostream* out) {
        *out << c.name;
    }

    class Arguments : public testing::TestWithParam<ArgumentCase> {};

    // Action and status are compared for every row, the rest only where the action gives it a
    // meaning. The arguments are the words after the program's name.
    TEST_P(Arguments, GiveTheActionStatusAndMessage) {
        const ArgumentCase& c = GetParam();
        const ViewerArguments parsed = ParseViewerArguments(c.arguments);
        EXPECT_EQ(parsed.action, c.action);
        EXPECT_EQ(parsed.status, c.status);
        // A Run leaves no message, so a row also fails if the parser accepts the words but still
        // complains about them.
        if (c.action == Action::Run) {
            EXPECT_EQ(parsed.model, c.model);
            EXPECT_EQ(parsed.present, c.present);
            EXPECT_EQ(parsed.message, "");
        }
        if (c.action == Action::Help) {
            EXPECT_EQ(parsed.message, ViewerUsage());
        }
        if (c.action == Action::Fail) {
            // rfind with position 0 can match only at the very start, so this asks whether the
            // message begins with the program's name without searching the rest of it.
            EXPECT_EQ(parsed.message.rfind("SceneViewer: ", 0), 0u) << parsed.message;
            // An empty mentioning is found in every string, so a Fail row has to name a word here
            // for this check to mean something.
            EXPECT_NE(parsed.message.find(c.mentioning), std::string::npos) << parsed.message;
            EXPECT_EQ(parsed.message.find('\n'), std::string::npos) << "one line";
        }
    }

    // The words are string views of literals, which live as long as the program, so the stored
    // rows stay valid. After "--" a word is a model even if it begins with a dash, as "--help" and
    // "--present" do here, and a lone "-" is a model too. Of two --present options the later one
    // counts. The closing function turns each row's name into a test name, so names must be unique
    // and made of letters and digits.
    INSTANTIATE_TEST_SUITE_P(
        CommandLine, Arguments,
        testing::Values(
            ArgumentCase{"Nothing", {}, Action::Run, 0, "", ""},
            ArgumentCase{"Model", {"engine.glb"}, Action::Run, 0, "engine.glb", ""},
            ArgumentCase{"DashAlone", {"-"}, Action::Run, 0, "-", ""},
            ArgumentCase{"DashedModelAfterEnd", {"--", "-odd.obj"}, Action::Run, 0, "-odd.obj", ""},
            ArgumentCase{"Help", {"--help"}, Action::Help, 0, "", ""},
            ArgumentCase{"ShortHelp", {"-h"}, Action::Help, 0, "", ""},
            ArgumentCase{"HelpAfterModel", {"engine.glb", "--help"}, Action::Help, 0, "", ""},
            ArgumentCase{"Unknown", {"--frobnicate"}, Action::Fail, 2, "", "\"--frobnicate\""},
            ArgumentCase{"UnknownAfterModel", {"a.obj", "-x"}, Action::Fail, 2, "", "\"-x\""},
            ArgumentCase{"HelpAfterEnd", {"--", "--help"}, Action::Run, 0, "--help", ""},
            ArgumentCase{"TwoModels", {"a.obj", "b.obj"}, Action::Fail, 2, "", "\"b.obj\""},
            ArgumentCase{"EmptyName", {""}, Action::Fail, 2, "", "empty"},
            ArgumentCase{"FramesInFlight",
                         {"--frames-in-flight", "1", "a.obj"},
                         Action::Run,
                         0,
                         "a.obj",
                         ""},
            ArgumentCase{
                "FramesOutOfRange", {"--frames-in-flight", "4"}, Action::Fail, 2, "", "\"4\""},
            ArgumentCase{
                "FramesMissing", {"--frames-in-flight"}, Action::Fail, 2, "", "--frames-in-flight"},
            ArgumentCase{"PresentFifo",
                         {"--present", "fifo"},
                         Action::Run,
                         0,
                         "",
                         "",
                         VK_PRESENT_MODE_FIFO_KHR},
            ArgumentCase{"PresentMailbox",
                         {"--present", "mailbox", "a.obj"},
                         Action::Run,
                         0,
                         "a.obj",
                         "",
                         VK_PRESENT_MODE_MAILBOX_KHR},
            ArgumentCase{"PresentImmediate",
                         {"a.obj", "--present", "immediate"},
                         Action::Run,
                         0,
                         "a.obj",
                         "",
                         VK_PRESENT_MODE_IMMEDIATE_KHR},
            ArgumentCase{"PresentLastWins",
                         {"--present", "immediate", "--present", "mailbox"},
                         Action::Run,
                         0,
                         "",
                         "",
                         VK_PRESENT_MODE_MAILBOX_KHR},
            ArgumentCase{
                "PresentBadMode", {"--present", "vsync"}, Action::Fail, 2, "", "\"vsync\""},
            ArgumentCase{"PresentModeCase", {"--present", "FIFO"}, Action::Fail, 2, "", "\"FIFO\""},
            ArgumentCase{"PresentMissingMode", {"--present"}, Action::Fail, 2, "", "needs a mode"},
            ArgumentCase{
                "PresentAfterEndIsAModel", {"--", "--present"}, Action::Run, 0, "--present", ""},
            ArgumentCase{
                "OutputWithModel", {"a.obj", "--output", "a.png"}, Action::Run, 0, "a.obj", ""},
            ArgumentCase{"OutputMissingName", {"--output"}, Action::Fail, 2, "", "--output"},
            ArgumentCase{"OutputEmptyName", {"--output", ""}, Action::Fail, 2, "", "--output"},
            ArgumentCase{"SizeWithoutOutput", {"--size", "64x64"}, Action::Fail, 2, "", "--output"},
            ArgumentCase{
                "SizeZero", {"--output", "a.png", "--size", "0x0"}, Action::Fail, 2, "", "\"0x0\""},
            ArgumentCase{
                "SizeWord", {"--output", "a.png", "--size", "big"}, Action::Fail, 2, "", "\"big\""},
            ArgumentCase{
                "SizeMissing", {"--output", "a.png", "--size"}, Action::Fail, 2, "", "--size"},
            ArgumentCase{"OutputAndWatch",
                         {"--watch", "--output", "a.png", "a.obj"},
                         Action::Fail,
                         2,
                         "",
                         "--watch"}),
        [](const testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

    // Covers the counts from 1 to 3. The table above has the refusal of 4 and of a missing count.
    TEST(FramesInFlightOption, DefaultsToThreeAndTakesTheCountGiven) {
        EXPECT_EQ(ParseViewerArguments({}).framesInFlight, 3u);
        for (const std::uint32_t count : {1u, 2u, 3u}) {
            // The view in words points into this string, so it has to live until the parser has
            // returned.
            const std::string text = std::to_string(count);
            const std::vector<std::string_view> words = {"--frames-in-flight", text};
            EXPECT_EQ(ParseViewerArguments(words).framesInFlight, count);
        }
    }

    // Without --size the picture is 1280x720, and without --output the name stays empty.
    TEST(OutputOption, TakesThePictureAndItsSizeWithTheDefaultOf1280x720) {
        const std::vector<std::string_view> plain = {"--output", "shot.png"};
        const ViewerArguments defaults = ParseViewerArguments(plain);
        EXPECT_EQ(defaults.output, "shot.png");
        EXPECT_EQ(defaults.size.width, 1280u);
        EXPECT_EQ(defaults.size.height, 720u);
        EXPECT_EQ(ParseViewerArguments({}).output, "");
        // The size comes before the output here and is still accepted, while a size with no output
        // at all is refused in the table above. Whether a size is allowed can therefore be decided
        // only once all the words are read.
        const std::vector<std::string_view> sized = {"--size", "64x48", "--output", "shot.png"};
        const ViewerArguments parsed = ParseViewerArguments(sized);
        EXPECT_EQ(parsed.action, Action::Run);
        EXPECT_EQ(parsed.size.width, 64u);
        EXPECT_EQ(parsed.size.height, 48u);
    }

    // Covers the word reader on its own; the table above covers how the command line reports a
    // word it refuses.
    TEST(PictureSize, ReadsWidthByHeightInPlainDigitsOnly) {
        const std::optional<PictureSize> size = PictureSizeNamed("1920x1080");
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 1920u);
        EXPECT_EQ(size->height, 1080u);
        // Past the device's limits is for the device to refuse; the word itself is fine.
        EXPECT_TRUE(PictureSizeNamed("99999x99999"));
        // Each word breaks one part of the form: a missing or zero side, a capital X, a sign, a
        // space, a third number. The last one, 99999999999, is more than 32 bits can hold
        // (4294967295), so it has to be refused rather than wrapped to a smaller width.
        for (const char* bad :
             {"", "x", "0x0", "64x0", "0x64", "big", "64", "64x", "x64", "64X64", "-64x64",
              "+64x64", "64x64x2", " 64x64", "64x 64", "99999999999x1"}) {
            // The quotes in the message make the empty word and the one with a leading space
            // visible in a failure.
            EXPECT_FALSE(PictureSizeNamed(bad)) << '"' << bad << '"';
        }
    }

    // Pins the first line of the usage text exactly and then looks for each control by name, so a
    // new option needs both the line and the list changed.
    TEST(Usage, NamesTheCommandAndEveryControl) {
        const std::string usage = ViewerUsage();
        EXPECT_EQ(
            usage.rfind("Usage: SceneViewer [--present MODE] [--frames-in-flight N] [--watch] "
                        "[--output PICTURE.png [--size WxH]] [MODEL]\n",
                        0),
            0u);
        // "R " and "F " carry a trailing space so that a letter inside a word does not count: the
        // R of PICTURE is followed by another letter and does not match.
        for (const char* control :
             {"W A S D", "arrow keys", "left mouse button", "scroll wheel", "Space", "R ", "F ",
              "Escape, Q", "--help", "--present MODE", "fifo", "mailbox", "immediate",
              "--frames-in-flight N", "--watch", "--output PICTURE.png", "--size WxH"}) {
            EXPECT_NE(usage.find(control), std::string::npos) << control;
        }
    }

    // Takes each word of the command line to its mode and back to the name used in messages, which
    // is the same word in capitals.
    TEST(PresentMode, NamesRoundTripAndTheFallbackIsOneLine) {
        for (const char* word : {"fifo", "mailbox", "immediate"}) {
            const std::optional<VkPresentModeKHR> mode = PresentModeNamed(word);
            ASSERT_TRUE(mode) << word;
            std::string upper = word;
            for (char& c : upper) {
                // Shifts a lower case ASCII letter to its capital, 'f' - 'a' + 'A' being 'F'. It
                // holds only for a to z, which is all these words contain.
                c = static_cast<char>(c - 'a' + 'A');
            }
            EXPECT_EQ(PresentModeName(*mode), upper);
        }
        EXPECT_EQ(PresentModeNamed("relaxed"), std::nullopt);
        // The line has to name both the mode asked for and FIFO, the one used instead. Vulkan
        // requires FIFO of every surface that can present, which makes it the mode to fall back
        // on.
        const std::string line = PresentFallbackLine(VK_PRESENT_MODE_MAILBOX_KHR);
        EXPECT_EQ(line.rfind("SceneViewer: ", 0), 0u) << line;
        EXPECT_NE(line.find("MAILBOX"), std::string::npos) << line;
        EXPECT_NE(line.find("FIFO"), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }

    TEST(ModelFailure, IsOneLineNamingTheProgram) {
        // A loader's message may span lines. The line break becomes one space, so the failure
        // stays a single line behind the program's name.
        EXPECT_EQ(ModelFailureLine("Could not load model \"x.glb\": it is\nbroken"),
                  "SceneViewer: Could not load model \"x.glb\": it is broken");
    }

    // The time is given in seconds and shown in milliseconds with one decimal: 0.01666 becomes
    // 16.66 and is rounded to 16.7. With no time yet, the present mode is left out as well. The
    // display name is what follows the last slash, or "built-in scene" for an empty path.
    TEST(Title, NamesTheModelAndTheFrameTime) {
        EXPECT_EQ(FormatTitle("engine.glb", std::nullopt, "FIFO"), "engine.glb - SceneViewer");
        EXPECT_EQ(FormatTitle("engine.glb", 0.01666, "FIFO"),
                  "engine.glb - SceneViewer - 16.7 ms, FIFO");
        EXPECT_EQ(FormatTitle("built-in scene", 0.25, "MAILBOX"),
                  "built-in scene - SceneViewer - 250.0 ms, MAILBOX");
        EXPECT_EQ(ModelDisplayName("/usr/share/models/engine.glb"), "engine.glb");
        EXPECT_EQ(ModelDisplayName("box.obj"), "box.obj");
        EXPECT_EQ(ModelDisplayName(""), "built-in scene");
    }

    // Frames of a steady 16 ms (and a slow stretch) over 10 s: the title changes at most
    // every 500 ms, and shows the mean of the frames since the last change.
    TEST(TitleClock, ChangesAtMostTwiceASecondWithTheMeanFrameTime) {
        TitleClock clock;
        // An hour past the clock's epoch keeps these times apart from a default-constructed time
        // point, which is the epoch itself.
        const auto start = TitleClock::Clock::time_point{} + std::chrono::hours(1);
        std::vector<std::chrono::milliseconds> changes;
        std::vector<double> means;
        std::chrono::milliseconds at{0};
        while (at < std::chrono::seconds(10)) {
            // The length is chosen by the time at which the frame begins. The 16 ms frames
            // therefore run until 5008 ms, after 313 of them, and the 40 ms frames follow.
            const std::chrono::milliseconds frame{at >= std::chrono::seconds(5) ? 40 : 16};
            at += frame;
            // The clock is told of the end of each frame and its length in seconds. It answers
            // with a mean only when the title is due to change, and with nothing otherwise.
            if (const std::optional<double> mean =
                    clock.Frame(start + at, frame.count() / 1000.0)) {
                changes.push_back(at);
                means.push_back(*mean);
            }
        }
        // Changes fall on frame ends, so they come a little more than 500 ms apart: 32 frames of
        // 16 ms make 512 ms, 13 of 40 ms make 520 ms. That is roughly nine changes in each half,
        // inside these bounds. The assertion is fatal because front and back below need a filled
        // list.
        ASSERT_GE(changes.size(), 15u);
        EXPECT_LE(changes.size(), 20u);
        for (std::size_t i = 1; i < changes.size(); i++) {
            EXPECT_GE(changes[i] - changes[i - 1], TitleClock::interval);
        }
        // The first mean covers only 16 ms frames and the last only 40 ms ones. A mean that went
        // on adding up from the start would give something between the two at the end.
        EXPECT_NEAR(means.front(), 0.016, 1e-9);
        EXPECT_NEAR(means.back(), 0.040, 1e-9);
    }

    float Length(const std::array<float, 3>& v) {
        return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    }

    // Reads vertex v from a list packed as x, y, z, so vertex 2 is at elements 6 to 8. There is no
    // bounds check: v must be below a third of the list's size.
    std::array<float, 3> Vertex(const std::vector<float>& values, std::size_t v) {
        return {values[3 * v], values[3 * v + 1], values[3 * v + 2]};
    }

    // Every mesh the viewer builds: whole triangles, indices inside, unit normals per vertex.
    void ExpectWellFormed(const Velmora::MeshData& mesh, std::size_t triangles) {
        SCOPED_TRACE(mesh.name);
        // A fatal assertion here leaves only this helper, and the calling test goes on with the
        // mesh. Within the helper it keeps the loops below from reading past a list of the wrong
        // length.
        ASSERT_EQ(mesh.positions.size() % 3, 0u);
        ASSERT_EQ(mesh.normals.size(), mesh.positions.size());
        EXPECT_EQ(mesh.indices.size(), 3 * triangles);
        for (const std::uint32_t index : mesh.indices) {
            ASSERT_LT(index, mesh.positions.size() / 3);
        }
        for (std::size_t v = 0; v < mesh.normals.size() / 3; v++) {
            EXPECT_NEAR(Length(Vertex(mesh.normals, v)), 1.0f, 1e-5f) << "vertex " << v;
        }
        // The generators return shapes in their own space. Placing them is left to the scene's
        // instances.
        EXPECT_EQ(mesh.transform, identityTransform);
    }

    TEST(Geometry, ShapesHaveTheirTrianglesAndOutwardNormals) {
        const Velmora::MeshData ground = GroundPlane(10.0f);
        ExpectWellFormed(ground, 2);
        // Two triangles that share their corners need four vertices. A side of 10 around the
        // origin puts each of them at x = 5 or x = -5, values a float holds exactly, so they can
        // be compared without a tolerance.
        for (std::size_t v = 0; v < 4; v++) {
            EXPECT_EQ(Vertex(ground.positions, v)[1], 0.0f);
            EXPECT_EQ(std::abs(Vertex(ground.positions, v)[0]), 5.0f);
        }

        // The three numbers are half the box's sides. On the face with normal (0, 1, 0) every
        // vertex has y = 2, so position times normal is 2; a normal pointing inwards would give
        // -2. Six faces of two triangles make the 12.
        const Velmora::MeshData box = Box({1.0f, 2.0f, 3.0f});
        ExpectWellFormed(box, 12);
        for (std::size_t v = 0; v < box.positions.size() / 3; v++) {
            const auto p = Vertex(box.positions, v);
            const auto n = Vertex(box.normals, v);
            // The normal points out of the face the vertex lies on.
            EXPECT_NEAR(p[0] * n[0] + p[1] * n[1] + p[2] * n[2],
                        std::abs(n[0]) * 1.0f + std::abs(n[1]) * 2.0f + std::abs(n[2]) * 3.0f,
                        1e-5f);
        }

        ExpectWellFormed(Triangle(2.0f), 1);

        // With 8 bands of 16 segments, a band between the poles has two triangles per segment and
        // the two bands at the poles have one: 16 * (2 * 8 - 2) = 224, the same as 2 * 16 * (8 -
        // 1).
        const Velmora::MeshData sphere = Sphere(2.0f, 8, 16);
        ExpectWellFormed(sphere, 2 * 16 * (8 - 1));
        for (std::size_t v = 0; v < sphere.positions.size() / 3; v++) {
            const auto p = Vertex(sphere.positions, v);
            const auto n = Vertex(sphere.normals, v);
            EXPECT_NEAR(Length(p), 2.0f, 1e-5f);
            for (int axis = 0; axis < 3; axis++) {
                // On a sphere around the origin the outward normal is the position divided by the
                // radius, here 2.
                EXPECT_NEAR(n[axis], p[axis] / 2.0f, 1e-5f);
            }
        }
    }

    // Compares three rows of four numbers one by one. The tolerance is absolute, so it suits
    // matrices whose entries are near 1 or in the tens, not very large ones.
    bool SameTransform(const std::array<float, 12>& a, const std::array<float, 12>& b) {
        for (int i = 0; i < 12; i++) {
            if (std::abs(a[i] - b[i]) > 1e-5f) {
                return false;
            }
        }
        return true;
    }

    TEST(BuiltInScene, HasAFewDozenInstancesSomeMovingOnAGroundWithTheRedSphereInTheMiddle) {
        const SceneDescription scene = BuiltInScene();
        EXPECT_GE(scene.instances.size(), 24u);
        EXPECT_LE(scene.instances.size(), 60u);
        // A set, so several meshes of the same name count once and their order in the scene does
        // not matter.
        std::set<std::string> shapes;
        for (const Velmora::MeshData& mesh : scene.meshes) {
            shapes.insert(mesh.name);
        }
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
        // would split the list at its commas into separate macro arguments.
        EXPECT_EQ(shapes, (std::set<std::string>{"box", "ground", "sphere", "triangle"}));

        std::size_t moving = 0, red = 0;
        for (const SceneInstance& instance : scene.instances) {
            // Fatal, because the mesh list is indexed with this number further down.
            ASSERT_LT(instance.mesh, scene.meshes.size());
            const auto now = PlacedTransform(scene, instance, 0.0);
            const auto later = PlacedTransform(scene, instance, 1.0);
            // Checks both directions: a still instance must not move, and a moving one must stand
            // differently after one second. A motion that repeats exactly once a second would look
            // still here and fail.
            EXPECT_EQ(instance.motion == Motion::Still, SameTransform(now, later));
            moving += instance.motion != Motion::Still;
            // Rotations only: the rows of the 3x3 part stay unit length.
            for (int row = 0; row < 3; row++) {
                // Elements 4 * row to 4 * row + 2 are the row's part of the 3x3 matrix and element
                // 4 * row + 3 is its translation, which is left out of the length.
                EXPECT_NEAR(Length({later[4 * row], later[4 * row + 1], later[4 * row + 2]}), 1.0f,
                            1e-5f);
            }
            // The colour is compared exactly, so another instance given the same colour is counted
            // as well and fails the checks on motion, mesh and position.
            if (instance.colour == centreColour) {
                red++;
                EXPECT_EQ(instance.motion, Motion::Still);
                EXPECT_EQ(scene.meshes[instance.mesh].name, "sphere");
                EXPECT_EQ(instance.position, (std::array<float, 3>{0, 1, 0}));
            }
        }
        EXPECT_EQ(red, 1u) << "only the centre sphere is red";
        EXPECT_GE(moving, 12u);
        EXPECT_LT(moving, scene.instances.size());

        // Everything stands on the ground at y = 0, which spans the scene.
        const Velmora::BoundingBox box = SceneBounds(scene);
        EXPECT_NEAR(box.min[1], 0.0f, 1e-5f);
        // The ground reaches 20 units from the middle. An instance that stuck out past it towards
        // -x or +z would enlarge the bounds and fail here, and one that sank below y = 0 would
        // fail the line above.
        EXPECT_NEAR(box.min[0], -20.0f, 1e-5f);
        EXPECT_NEAR(box.max[2], 20.0f, 1e-5f);
    }

    TEST(ModelScene, PlacesEachMeshWhereTheFilePutsIt) {
        Velmora::ModelData model;
        Velmora::MeshData mesh = Triangle(1.0f);
        // Row by row: a scale of 2 on each axis and a shift of 10 along x. The second mesh keeps
        // the identity, so the two are told apart by where they end up.
        mesh.transform = {2, 0, 0, 10, 0, 2, 0, 0, 0, 0, 2, 0};
        model.meshes = {mesh, Triangle(1.0f)};
        const SceneDescription scene = ModelScene(model);
        ASSERT_EQ(scene.instances.size(), 2u);
        // Taken at 5 seconds, so an instance made from a model must also stay where it is as time
        // passes. The instances come in the order of the model's meshes.
        EXPECT_TRUE(SameTransform(PlacedTransform(scene, scene.instances[0], 5.0), mesh.transform));
        const Velmora::BoundingBox box = SceneBounds(scene);
        // Triangle(1.0f) reaches 0.6 to either side and 1 up. The scaled and shifted one gives the
        // largest x, 10 + 2 * 0.6 = 11.2, and the height 2. Its own smallest x is 8.8, so the
        // minimum of -0.6 comes from the second mesh.
        EXPECT_NEAR(box.max[0], 10.0f + 2 * 0.6f, 1e-5f);
        EXPECT_NEAR(box.max[1], 2.0f, 1e-5f);
        EXPECT_NEAR(box.min[0], -0.6f, 1e-5f);
    }

    void ExpectNear(const Vec3& a, const Vec3& b, const char* what) {
        for (int axis = 0; axis < 3; axis++) {
            EXPECT_NEAR(a[axis], b[axis], 1e-5f) << what << " axis " << axis;
        }
    }

    // Where the framework's camera for an orbit camera is, and its axes.
    struct Pose {
        Vec3 position, forward, right, up;
    };
    // Turns the orbit camera into the framework's camera and reads position and axes back from
    // that, so the tests below check the conversion that a picture depends on. The field of view
    // is compared on every call. That check cannot be a fatal assertion, which returns nothing and
    // so does not compile in a function that returns a value.
    Pose PoseOf(const OrbitCamera& camera) {
        const Velmora::Camera view = ViewOf(camera);
        const Velmora::CameraAxes axes = Velmora::AxesOf(view.orientation);
        const auto of = [](const Velmora::Vector<float, 3, 3>& v) { return Vec3{v.x, v.y, v.z}; };
        EXPECT_EQ(view.verticalFieldOfView, camera.verticalFov);
        return {of(view.position), of(axes.forward), of(axes.right), of(axes.up)};
    }

    TEST(Camera, PoseLooksAtTheTargetWithAnUprightImage) {
        // A new camera has yaw and pitch 0 and stands on the +z side of its target, looking along
        // -z. With the target at z = 3 and a distance of 4 it is at z = 7.
        OrbitCamera camera;
        camera.target = {1, 2, 3};
        camera.distance = 4;
        Pose pose = PoseOf(camera);
        ExpectNear(pose.position, {1, 2, 7}, "position");
        ExpectNear(pose.forward, {0, 0, -1}, "forward");
        ExpectNear(pose.right, {1, 0, 0}, "right");
        ExpectNear(pose.up, {0, 1, 0}, "up");

        // A quarter turn moves the camera to the +x side, where it looks towards -x and has -z to
        // its right. The pitch lifts it: x is 1 + 4 * cos(0.5), about 4.51, and y is 2 + 4 *
        // sin(0.5), about 3.92.
        camera.yaw = 1.5707963f; // from +x
        camera.pitch = 0.5f;
        pose = PoseOf(camera);
        EXPECT_NEAR(pose.position[0], 1 + 4 * std::cos(0.5f), 1e-5f);
        EXPECT_NEAR(pose.position[1], 2 + 4 * std::sin(0.5f), 1e-5f);
        ExpectNear(pose.right, {0, 0, -1}, "right");
        EXPECT_GT(pose.up[1], 0.0f);
    }

    // Every corner of the framed box lies inside the picture, for wide and tall windows.
    TEST(Camera, FramingABoxShowsAllOfIt) {
        // The box is off the origin and has three different sides, so its centre (1, 0.5, 11)
        // shows whether each axis is averaged on its own.
        const Vec3 min{-3, 0, 10}, max{5, 1, 12};
        for (const float aspect : {16.0f / 9.0f, 1.0f, 0.5f}) {
            const OrbitCamera camera = FrameBox(min, max, aspect);
            ExpectNear(camera.target, {1, 0.5f, 11}, "target");
            const Pose pose = PoseOf(camera);
            const float tanHalf = std::tan(camera.verticalFov / 2);
            for (int corner = 0; corner < 8; corner++) {
                // The bits of corner choose the side on each axis: bit 0 for x, bit 1 for y, bit 2
                // for z. Corner 5 is the largest x, the smallest y and the largest z.
                const Vec3 p{corner & 1 ? max[0] : min[0], corner & 2 ? max[1] : min[1],
                             corner & 4 ? max[2] : min[2]};
                const Vec3 d{p[0] - pose.position[0], p[1] - pose.position[1],
                             p[2] - pose.position[2]};
                auto dot = [&](const Vec3& axis) {
                    return d[0] * axis[0] + d[1] * axis[1] + d[2] * axis[2];
                };
                const float depth = dot(pose.forward);
                // Checked before the divisions below: a corner behind the camera would have a
                // negative depth, and taking the absolute value would let it pass as visible.
                ASSERT_GT(depth, 0.0f);
                // Dividing by the depth projects the corner onto the picture. The field of view is
                // the vertical one, so the limit across is wider or narrower by the aspect. At 0.5
                // the width is the tighter limit, and a distance chosen from the height alone
                // could cut the box off at the sides.
                EXPECT_LT(std::abs(dot(pose.right) / depth), tanHalf * aspect) << aspect;
                EXPECT_LT(std::abs(dot(pose.up) / depth), tanHalf) << aspect;
            }
        }
    }

    // One movement with the shift it causes. The input holds the seconds each key was down, not
    // just whether it was, so 1.5 forward against 0.25 back at speed 2 gives 2 * 1.25 = 2.5 units.
    struct MoveCase {
        const char* name;
        CameraInput input;
        Vec3 targetShift; // at speed 2, seen from yaw 0 (looking along -z)
    };

    class CameraMoves : public testing::TestWithParam<MoveCase> {};

    TEST_P(CameraMoves, ShiftTheTargetOnTheGround) {
        OrbitCamera camera;
        camera.distance = 10;
        // The camera looks down at an angle, yet the expected shifts keep their full length and a
        // height of 0. Moving along the view direction itself would sink the target and shorten
        // the step on the ground to 2 * cos(0.7), about 1.53.
        camera.pitch = 0.7f;
        // The last three arguments are the speed and the smallest and largest distance. Step
        // returns a new camera and leaves the one passed in as it was. The default target is the
        // origin, so the new target is the shift itself.
        const OrbitCamera moved = Step(camera, GetParam().input, 2.0f, 0.1f, 100.0f);
        ExpectNear(moved.target, GetParam().targetShift, GetParam().name);
        EXPECT_EQ(moved.distance, camera.distance);
        EXPECT_EQ(moved.pitch, camera.pitch);
    }

    // Keys left out of an input count as not held. Opposite keys cancel, and two directions
    // together simply add up: forward and right give (2, 0, -2), which is longer than either
    // alone.
    INSTANTIATE_TEST_SUITE_P(
        Keys, CameraMoves,
        testing::Values(MoveCase{"Forward", {.forward = 1}, {0, 0, -2}},
                        MoveCase{"Back", {.back = 1}, {0, 0, 2}},
                        MoveCase{"Left", {.left = 1}, {-2, 0, 0}},
                        MoveCase{"Right", {.right = 1}, {2, 0, 0}},
                        MoveCase{"ForwardAndRight", {.forward = 1, .right = 1}, {2, 0, -2}},
                        MoveCase{"LeftAndRight", {.left = 1, .right = 1}, {0, 0, 0}},
                        MoveCase{
                            "ForwardLongerThanBack", {.forward = 1.5, .back = 0.25}, {0, 0, -2.5}},
                        MoveCase{"Nothing", {}, {0, 0, 0}}),
        [](const testing::TestParamInfo<MoveCase>& info) { return info.param.name; });

    // The second number is in 120ths of a wheel step and wins whenever it is not 0: 15.0 with 120
    // is one step, not 1.5. Only without it is the distance used, at 10 units a step, so -25 gives
    // -2.5.
    TEST(Camera, WheelStepsComeFromHighResolutionStepsOrTheDistance) {
        EXPECT_EQ(WheelSteps(15.0, 120), 1.0f);
        EXPECT_EQ(WheelSteps(-7.5, -60), -0.5f);
        EXPECT_EQ(WheelSteps(-25.0, 0), -2.5f);
        EXPECT_EQ(WheelSteps(0.0, 0), 0.0f);
    }

    // The CPU cursor: opaque black and white pixels from the tip at the hot spot (0, 0) down,
    // transparent elsewhere, and nothing right of the tip's row.
    TEST(Cursor, ArrowHasItsTipAtTheHotSpotAndAnOutline) {
        const std::vector<CursorPixel> pixels = ArrowPixels();
        // Fatal, because the accessor below indexes the list without a bounds check.
        ASSERT_EQ(pixels.size(), std::size_t{cursorSize} * cursorSize);
        auto at = [&](int x, int y) {
            // The pixels are stored row by row. The cast comes before the product, so the whole
            // index is computed unsigned and at full width.
            return pixels[static_cast<std::size_t>(y) * cursorSize + x];
        };
        EXPECT_EQ(at(0, 0), (CursorPixel{255, 255, 255, 255}));
        EXPECT_EQ(at(1, 0)[3], 0);
        EXPECT_EQ(at(cursorSize - 1, cursorSize - 1)[3], 0);
        std::size_t black = 0, white = 0;
        for (const CursorPixel& pixel : pixels) {
            // Alpha is either 0 or 255, so the arrow has no half transparent edge pixels.
            EXPECT_TRUE(pixel[3] == 0 || pixel[3] == 255);
            black += pixel == CursorPixel{0, 0, 0, 255};
            white += pixel == CursorPixel{255, 255, 255, 255};
        }
        EXPECT_GT(black, 10u);
        EXPECT_GT(white, black);
    }

    TEST(Camera, DragTurnsScrollZoomsWithinLimitsAndResetReturnsHome) {
        OrbitCamera camera;
        camera.distance = 10;
        OrbitCamera turned = Step(camera, {.dragX = 100, .dragY = 40}, 1, 1, 100);
        // Dragging to the right lowers the yaw and dragging down raises the pitch, both by
        // radiansPerPixel for each pixel.
        EXPECT_NEAR(turned.yaw, -100 * radiansPerPixel, 1e-6f);
        EXPECT_NEAR(turned.pitch, 40 * radiansPerPixel, 1e-6f);
        EXPECT_EQ(turned.target, camera.target);
        // The limits are met exactly, not approached: however long the drag, the pitch stops at
        // maxPitch in either direction.
        EXPECT_EQ(Step(camera, {.dragY = 1e6f}, 1, 1, 100).pitch, maxPitch);
        EXPECT_EQ(Step(camera, {.dragY = -1e6f}, 1, 1, 100).pitch, -maxPitch);

        // Each step multiplies the distance by 1.1, so two steps take 10 to 12.1 and one step back
        // takes it to about 9.09. Equal steps out and in cancel.
        EXPECT_NEAR(Step(camera, {.scroll = 2}, 1, 1, 100).distance, 10 * 1.1f * 1.1f, 1e-4f);
        EXPECT_NEAR(Step(camera, {.scroll = -1}, 1, 1, 100).distance, 10 / 1.1f, 1e-4f);
        // 1.1 to the power of 1000 is more than a float can hold, so the distance must end at the
        // limit even if the factor becomes infinite. The opposite scroll shrinks the factor to
        // almost nothing and must stop at the nearest distance, 1.
        EXPECT_EQ(Step(camera, {.scroll = 1000}, 1, 1, 100).distance, 100.0f);
        EXPECT_EQ(Step(camera, {.scroll = -1000}, 1, 1, 100).distance, 1.0f);

        // The controller keeps the camera it is given as its home. Its speed and limits are not
        // passed here, so the test asks only that a frame changes something and that Reset brings
        // back exactly the first values.
        CameraController controller(camera);
        controller.Frame({.right = 0.5, .dragX = 30, .scroll = 3});
        EXPECT_NE(controller.Camera().target, camera.target);
        EXPECT_NE(controller.Camera().distance, camera.distance);
        controller.Reset();
        EXPECT_EQ(controller.Camera().target, camera.target);
        EXPECT_EQ(controller.Camera().distance, camera.distance);
        EXPECT_EQ(controller.Camera().yaw, camera.yaw);
    }

    // A key's press and release as the compositor stamps them (milliseconds) and as the
    // program receives them, between frames: every frame takes the seconds held since the
    // one before, whatever the frame rate.
    struct HoldStep {
        // The kind decides which of the fields below is read: a press or release uses the stamp, a
        // frame uses held. The enum is unscoped, so its values can be named straight from
        // HoldStep.
        enum Kind { Press, Release, Frame } kind;
        double at;           // seconds on the program's clock: received, or the frame's start
        std::uint32_t stamp; // the compositor's time of a press or release
        double held;         // a frame: the seconds it takes
    };

    struct HoldCase {
        const char* name;
        std::vector<HoldStep> steps;
    };

    void PrintTo(const HoldCase& c, std::ostream* out) {
        *out << c.name;
    }

    class KeyHolds : public testing::TestWithParam<HoldCase> {};

    // Runs the steps through a single KeyHold in the order listed, so what one step leaves behind
    // carries over to the next. Only the frames are checked; presses and releases show their
    // effect in the frame after them.
    TEST_P(KeyHolds, CountTheTimeHeldUpToEachFrame) {
        const auto origin = KeyHold::Clock::time_point{} + std::chrono::hours(1);
        auto at = [&](double seconds) {
            // Seconds given as a double do not convert to the clock's whole ticks by themselves,
            // hence the explicit cast. It cuts off less than one tick, which the tolerance of 1e-6
            // below allows for.
            return origin + std::chrono::duration_cast<KeyHold::Clock::duration>(
                                std::chrono::duration<double>(seconds));
        };
        KeyHold hold;
        int frame = 0;
        for (const HoldStep& step : GetParam().steps) {
            if (step.kind == HoldStep::Press) {
                hold.Press(step.stamp, at(step.at));
            } else if (step.kind == HoldStep::Release) {
                // The release settles the account. In HeldAcrossHalfSecondFrames the stamps give
                // 6600 - 5000 = 1600 ms, the frames have taken 1.5 s, and the next frame gets the
                // remaining 0.1 s.
                hold.Release(step.stamp, at(step.at));
            } else {
                // Take also uses up what it returns: a later frame counts only the time since this
                // one, and a frame after the release gets 0.
                EXPECT_NEAR(hold.Take(at(step.at)), step.held, 1e-6) << "frame " << frame;
                frame++;
            }
        }
    }

    // Short names that keep the table readable. They come after the test above, whose own counter
    // is also called frame.
    constexpr HoldStep::Kind press = HoldStep::Press, release = HoldStep::Release,
                             frame = HoldStep::Frame;

    // Stamps decide the length of a hold where they are usable, even across the wrap: 0x100 -
    // 0xFFFFFF00 in unsigned 32 bits is 0x200, or 512 ms. Where both are 0 or their span is
    // impossible, the times received decide: 10.2 to 10.8 is 0.6 s, of which the frame at 10.5
    // took 0.3, leaving 0.3. A frame dated before the press gives 0 rather than a negative time,
    // and the press still counts from 1.0 afterwards.
    INSTANTIATE_TEST_SUITE_P(
        Frames, KeyHolds,
        testing::Values(
            // At 2 frames a second, both events read together after a slow frame.
            HoldCase{"PressAndReleaseWithinOneFrameAt2Fps",
                     {{frame, 0.0, 0, 0},
                      {press, 0.45, 1100, 0},
                      {release, 0.45, 1300, 0},
                      {frame, 0.5, 0, 0.2},
                      {frame, 1.0, 0, 0}}},
            HoldCase{"HeldAcrossHalfSecondFrames",
                     {{press, 0.0, 5000, 0},
                      {frame, 0.5, 0, 0.5},
                      {frame, 1.0, 0, 0.5},
                      {frame, 1.5, 0, 0.5},
                      {release, 1.7, 6600, 0},
                      {frame, 2.0, 0, 0.1},
                      {frame, 2.5, 0, 0}}},
            // The press waited 0.3 s in the socket behind a frame: what the frames could
            // not see comes with the release, and the whole hold counts once.
            HoldCase{"PressReceivedLateCountsInFullAtTheRelease",
                     {{press, 0.3, 7000, 0},
                      {frame, 0.5, 0, 0.2},
                      {frame, 1.0, 0, 0.5},
                      {release, 1.3, 8000, 0},
                      {frame, 1.5, 0, 0.3}}},
            HoldCase{"TwoTapsBetweenFramesAddUp",
                     {{press, 0.1, 100, 0},
                      {release, 0.1, 150, 0},
                      {press, 0.1, 300, 0},
                      {release, 0.1, 400, 0},
                      {frame, 0.5, 0, 0.15}}},
            HoldCase{
                "TheCompositorsClockWraps",
                {{press, 0.0, 0xFFFFFF00u, 0}, {release, 0.0, 0x100u, 0}, {frame, 0.1, 0, 0.512}}},
            // wtype stamps every key 0: the times the events came tell how long it was held.
            HoldCase{"WithoutTimeStampsTheTimesReceivedCount",
                     {{press, 0.2, 0, 0},
                      {frame, 0.5, 0, 0.3},
                      {release, 1.3, 0, 0},
                      {frame, 1.5, 0, 0.8},
                      {press, 1.6, 0, 0},
                      {release, 1.6, 0, 0},
                      {frame, 2.0, 0, 0}}},
            // A press stamped 0 (wtype) and a release stamped by the compositor's clock:
            // a span longer than the time since the frame before the press cannot be.
            HoldCase{"StampsThatCannotBeRightGiveWayToTheTimesReceived",
                     {{frame, 10.0, 0, 0},
                      {press, 10.2, 0, 0},
                      {frame, 10.5, 0, 0.3},
                      {release, 10.8, 3600000, 0},
                      {frame, 11.0, 0, 0.3}}},
            HoldCase{"AReleaseWithoutAPressCountsNothing",
                     {{release, 0.0, 900, 0}, {frame, 0.5, 0, 0}}},
            HoldCase{"AFrameFromBeforeThePressTakesNothing",
                     {{press, 1.0, 100, 0}, {frame, 0.5, 0, 0}, {frame, 1.5, 0, 0.5}}}),
        [](const testing::TestParamInfo<HoldCase>& info) { return info.param.name; });
    // The longer side sets the number of levels, as it is halved and rounded down until it is 1: 8
    // by 3 has levels of 8, 4, 2 and 1, so 4. A side of 255 alone would give 8, but 256 beside it
    // gives 9.
    TEST(MipChain, LevelsRunDownToOneTexelAndBlitsFollowTheFormatFeatures) {
        EXPECT_EQ(Velmora::MipLevelCount(1, 1), 1u);
        EXPECT_EQ(Velmora::MipLevelCount(2, 1), 2u);
        EXPECT_EQ(Velmora::MipLevelCount(8, 3), 4u);
        EXPECT_EQ(Velmora::MipLevelCount(255, 256), 9u);
        EXPECT_EQ(Velmora::MipLevelCount(4096, 4096), 13u);
        constexpr VkFormatFeatureFlags blit =
            VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
        EXPECT_EQ(
            Velmora::MipGenerationFor(blit | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT),
            Velmora::MipGeneration::LinearBlit);
        // Without linear filtering the levels can still be made with a nearest blit. Reading and
        // writing by blit are both required, so the format below gets no mip levels although it
        // filters linearly.
        EXPECT_EQ(Velmora::MipGenerationFor(blit), Velmora::MipGeneration::NearestBlit);
        EXPECT_EQ(Velmora::MipGenerationFor(VK_FORMAT_FEATURE_BLIT_SRC_BIT |
                                            VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT),
                  Velmora::MipGeneration::None);
    }

    // Sets the wrap on U only and leaves V at its default, which lets the sampler test below see
    // that the two are carried separately. Both filters get the same value.
    Velmora::TextureRef Texture(std::uint32_t image, Velmora::TextureWrap wrap,
                                Velmora::TextureFilter filter, bool mipmapped = true) {
        Velmora::TextureRef texture;
        texture.image = image;
        texture.wrapU = wrap;
        texture.magFilter = texture.minFilter = filter;
        texture.mipmapped = mipmapped;
        return texture;
    }

    TEST(Materials, TexturesSampledAlikeShareOneSamplerAndImagesFollowTheOutputImage) {
        using Velmora::TextureFilter;
        using Velmora::TextureWrap;
        std::vector<Velmora::MaterialData> materials(3);
        materials[0].baseColorTexture = Texture(1, TextureWrap::Repeat, TextureFilter::Linear);
        materials[0].emissiveTexture = Texture(0, TextureWrap::Repeat, TextureFilter::Linear);
        materials[1].baseColorTexture =
            Texture(0, TextureWrap::ClampToEdge, TextureFilter::Nearest, false);
        materials[1].alphaMode = Velmora::AlphaMode::Mask;
        materials[1].alphaCutoff = 0.25f;
        materials[2].baseColorFactor = {0.1f, 0.2f, 0.3f, 0.4f};
        materials[2].doubleSided = true;
        // The 2 is the number of images the materials may refer to, so 0 and 1 are the valid ones.
        const MaterialTable table = BuildMaterialTable(materials, 2);
        ASSERT_EQ(table.records.size(), 3u);
        // Material 0 uses two textures with the same wrap, filters and mipmapping, which share one
        // sampler. Material 1 clamps with nearest filtering and adds the second; material 2 has no
        // texture and adds none.
        ASSERT_EQ(table.samplers.states.size(), 2u);
        // Image numbers are shifted by one because the output image comes first: image 1 becomes 2
        // and image 0 becomes 1. An unshifted number would make a material sample the wrong image.
        EXPECT_EQ(table.records[0].baseColorImage, 2u);
        EXPECT_EQ(table.records[0].emissiveImage, 1u);
        EXPECT_EQ(table.records[0].baseColorSampler, table.records[0].emissiveSampler);
        EXPECT_NE(table.records[1].baseColorSampler, table.records[0].baseColorSampler);
        EXPECT_EQ(table.records[1].alphaMask, 1u);
        EXPECT_EQ(table.records[1].alphaCutoff, 0.25f);
        // A material without a texture gets this marker and not 0, which would be read as an image
        // index.
        EXPECT_EQ(table.records[2].baseColorImage, noTexture);
        EXPECT_EQ(table.records[2].emissiveImage, noTexture);
        EXPECT_EQ(table.records[2].baseColorFactor[3], 0.4f);
        EXPECT_EQ(table.records[2].doubleSided, 1u);
        // One entry per material, in the same order as the records. Only the masked one is true: a
        // double-sided material, or one with a base colour alpha of 0.4, is not alpha tested for
        // that.
        EXPECT_EQ(table.alphaTested, (std::vector<bool>{false, true, false}));

        const VkSamplerCreateInfo clamp =
            Velmora::SamplerInfo(table.samplers.states[table.records[1].baseColorSampler]);
        EXPECT_EQ(clamp.addressModeU, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
        EXPECT_EQ(clamp.addressModeV, VK_SAMPLER_ADDRESS_MODE_REPEAT);
        EXPECT_EQ(clamp.magFilter, VK_FILTER_NEAREST);
        // A texture without mipmaps is held to level 0, while the mipmapped one below has no upper
        // limit on the level.
        EXPECT_EQ(clamp.maxLod, 0.0f);
        const VkSamplerCreateInfo repeat =
            Velmora::SamplerInfo(table.samplers.states[table.records[0].baseColorSampler]);
        EXPECT_EQ(repeat.minFilter, VK_FILTER_LINEAR);
        EXPECT_EQ(repeat.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
        EXPECT_EQ(repeat.maxLod, VK_LOD_CLAMP_NONE);
    }

    // An empty material list still gives one record, so an index of 0 has something to refer to.
    // It is white and needs no sampler.
    TEST(Materials, NoMaterialsGiveOneWhiteAndBadTextureReferencesAreRefused) {
        const MaterialTable none = BuildMaterialTable({}, 0);
        ASSERT_EQ(none.records.size(), 1u);
        EXPECT_EQ(none.records[0].baseColorFactor[0], 1.0f);
        EXPECT_TRUE(none.samplers.states.empty());

        std::vector<Velmora::MaterialData> materials(2);
        // With three images the valid numbers are 0 to 2, so 3 is the first one past the end.
        // Using the second material shows that the message counts materials from 0.
        materials[1].emissiveTexture.image = 3;
        // Caught by hand rather than with EXPECT_THROW, because the text of the message is
        // compared too. If nothing is thrown, the line after the call records the failure.
        try {
            BuildMaterialTable(materials, 3);
            ADD_FAILURE() << "an image past the list was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Material 1: its emissive texture names image 3 of 3");
        }
        // Clearing the first error leaves the texture coordinate set as the only thing wrong:
        // image 0 is valid, so the exception has to come from set 2.
        materials[1].emissiveTexture = {};
        materials[1].baseColorTexture.image = 0;
        materials[1].baseColorTexture.texCoord = 2;
        EXPECT_THROW(BuildMaterialTable(materials, 3), std::runtime_error);
    }
} // namespace
