// DirectoryWatch sees a file written and closed, a file renamed over another (how many
// editors save) and a new file, each name once per serving; a watch ended by another's action
// is not served; a failing action is parked and raised as a compositor callback's is.
#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>
#include "support/e2e_support.h"
import Velmora.Graphics;

using Velmora::DescriptorWatch;
using Velmora::DirectoryWatch;

namespace {
    // The temporary stream is destroyed at the end of the statement, so the file is already closed
    // when this returns and a serving right after it can see the finished write.
    void Write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }

    struct ChangeCase {
        const char* name;
        std::function<void(const std::filesystem::path& directory)> change;
        // The names expected in the single call, compared as a whole vector, so their order counts
        // as well.
        std::vector<std::string> seen;
    };

    // GoogleTest finds this by argument-dependent lookup and prints a failing case by its name
    // instead of dumping the bytes of the struct.
    void PrintTo(const ChangeCase& c, std::ostream* out) {
        *out << c.name;
    }

    class DirectoryChanges : public testing::TestWithParam<ChangeCase> {};

    TEST_P(DirectoryChanges, AreSeenByNameOnceEach) {
        VelmoraTest::TempDirectory scratch;
        // Written before the watch exists, so this first save must not be reported: the serving
        // below expects 0.
        Write(scratch.path / "model.obj", "old");
        std::vector<std::vector<std::string>> calls;
        DirectoryWatch watch(
            scratch.path, [&](const std::vector<std::string>& names) { calls.push_back(names); });
        EXPECT_EQ(DescriptorWatch::ServeReady(), 0) << "nothing changed yet";
        GetParam().change(scratch.path);
        // The count is of actions run, not of names: the rename case also gives 1 here, though its
        // one call carries two names.
        EXPECT_EQ(DescriptorWatch::ServeReady(), 1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], GetParam().seen);
        EXPECT_EQ(DescriptorWatch::ServeReady(), 0) << "each change is served once";
    }

    INSTANTIATE_TEST_SUITE_P(
        Saves, DirectoryChanges,
        testing::Values(ChangeCase{"RewrittenInPlace",
                                   [](const auto& d) { Write(d / "model.obj", "new"); },
                                   {"model.obj"}},
                        ChangeCase{"WrittenTwiceBetweenServings",
                                   [](const auto& d) {
                                       // Both saves are closed before the next serving, so two
                                       // changes of one file must collapse into one name.
                                       Write(d / "model.obj", "half");
                                       Write(d / "model.obj", "whole");
                                   },
                                   {"model.obj"}},
                        ChangeCase{"RenamedOverTheOld",
                                   [](const auto& d) {
                                       // The temporary file is itself written and closed in the
                                       // watched directory, so its name comes first; the rename
                                       // then adds only the name it ends at, giving two names in
                                       // all.
                                       Write(d / ".model.obj.tmp", "new");
                                       std::filesystem::rename(d / ".model.obj.tmp",
                                                               d / "model.obj");
                                   },
                                   {".model.obj.tmp", "model.obj"}},
                        ChangeCase{"TextureBeside",
                                   [](const auto& d) { Write(d / "wood.png", "png"); },
                                   {"wood.png"}}),
        [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

    TEST(DirectoryWatch, OfAMissingDirectoryIsRefused) {
        VelmoraTest::TempDirectory scratch;
        EXPECT_THROW(DirectoryWatch(scratch.path / "missing", [](const auto&) {}),
                     std::runtime_error);
    }

    struct Pipe {
        // If pipe() fails, the ends stay -1 and the destructor's close() calls merely return an
        // error instead of closing some unrelated descriptor.
        int ends[2] = {-1, -1};
        Pipe() { EXPECT_EQ(pipe(ends), 0); }
        ~Pipe() {
            close(ends[0]);
            close(ends[1]);
        }
        void Signal() { EXPECT_EQ(write(ends[1], "x", 1), 1); }
        // Takes back the one byte of Signal, so the descriptor stops being readable; without a
        // byte waiting, this read would block.
        void Drain() {
            char byte;
            EXPECT_EQ(read(ends[0], &byte, 1), 1);
        }
    };

    TEST(DescriptorWatch, EndedByAnEarlierActionIsNotServed) {
        Pipe first, second;
        // Declared before the earlier watch, whose action captures it by reference, and so
        // destroyed after that watch.
        std::unique_ptr<DescriptorWatch> later;
        int laterRuns = 0;
        DescriptorWatch earlier(first.ends[0], [&] {
            first.Drain();
            later.reset();
        });
        // Created second, so that the other watch is served first and its action destroys this one
        // while its own descriptor is ready too.
        later = std::make_unique<DescriptorWatch>(second.ends[0], [&] { laterRuns++; });
        first.Signal();
        second.Signal();
        // Both pipes are readable when the serving starts, yet only one action runs, so the result
        // is 1 and not 2.
        EXPECT_EQ(DescriptorWatch::ServeReady(), 1);
        EXPECT_EQ(laterRuns, 0);
        EXPECT_TRUE(DescriptorWatch::All().size() == 1 && DescriptorWatch::All()[0] == &earlier);
    }

    TEST(DescriptorWatch, FailureIsParkedForTheDispatchToRaise) {
        Pipe signal;
        DescriptorWatch failing(signal.ends[0], [&] {
            // Drained before the throw, so the byte is consumed even though the action fails.
            signal.Drain();
            throw std::runtime_error("watch failed");
        });
        signal.Signal();
        EXPECT_NO_THROW(DescriptorWatch::ServeReady());
        EXPECT_THROW(
            {
                try {
                    Velmora::Device::RethrowCallbackFailure();
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "watch failed");
                    // Thrown again after its text is checked, because the enclosing EXPECT_THROW
                    // must see the exception leave the block.
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_NO_THROW(Velmora::Device::RethrowCallbackFailure()) << "raised once";
    }
} // namespace
