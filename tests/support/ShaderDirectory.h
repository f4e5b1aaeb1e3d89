// Makes the directory of the sample's compiled shaders the working directory for as long as
// the object lives: the shaders are read from the working directory, as the sample reads them.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace VelmoraTest {
    class InShaderDirectory {
    public:
        InShaderDirectory() : previous(std::filesystem::current_path()) {
            const char* directory = std::getenv("VELMORA_SHADER_DIR");
            std::filesystem::current_path(directory ? directory : ".");
        }
        ~InShaderDirectory() { std::filesystem::current_path(previous); }
        InShaderDirectory(const InShaderDirectory&) = delete;
        InShaderDirectory& operator=(const InShaderDirectory&) = delete;

    private:
        std::filesystem::path previous;
    };
} // namespace VelmoraTest
