module;
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>
export module Velmora.Graphics:DispatchWatch;

export namespace Velmora {
    // A file descriptor the compositor dispatch (Device::Dispatch, so Window::StartSync and
    // Device::Roundtrip too) waits on beside the connection: a program reacts to it without a
    // thread of its own, and an idle program still sleeps until something arrives. When the
    // descriptor is readable, `ready` runs inside the dispatch, after the compositor's events
    // read with it; what it throws the dispatch raises, as it does a compositor callback's.
    // `ready` must consume what made the descriptor readable. Registered while it lives.
    class DescriptorWatch {
    public:
        DescriptorWatch(int descriptor, std::function<void()> ready);
        ~DescriptorWatch();
        DescriptorWatch(const DescriptorWatch&) = delete;
        DescriptorWatch& operator=(const DescriptorWatch&) = delete;

        int Descriptor() const { return descriptor; }

        // The watches alive now, oldest first.
        static const std::vector<DescriptorWatch*>& All();
        // Runs `ready` of each watch in `readyOnes` still alive; a failure is parked for the
        // dispatch to raise, and ends the serving. Returns how many ran.
        static int Serve(const std::vector<DescriptorWatch*>& readyOnes);
        // Looks at every watch without waiting and serves the readable ones.
        static int ServeReady();

    private:
        int descriptor;
        std::function<void()> ready;
    };

    // Changes to the files of one directory, through inotify, served by the dispatch: a file
    // written and closed, created, or renamed into the directory. Watching the directory
    // rather than the file sees editors that save to a new file and rename it over the old
    // one, which a watch on the file itself would lose with the replaced file.
    class DirectoryWatch {
    public:
        using Changed = std::function<void(const std::vector<std::string>& names)>;

        // `changed` gets the names (without the directory) of the files changed since it was
        // last called, each once, at most once a dispatch. Raises std::runtime_error when the
        // directory cannot be watched.
        DirectoryWatch(const std::filesystem::path& directory, Changed changed);
        ~DirectoryWatch();
        DirectoryWatch(const DirectoryWatch&) = delete;
        DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    private:
        int inotify = -1;
        Changed changed;
        std::unique_ptr<DescriptorWatch> watch;

        void ReadChanges();
    };
} // namespace Velmora
