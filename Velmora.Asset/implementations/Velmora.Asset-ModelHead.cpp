module;
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
module Velmora.Asset:ModelHead_impl;

namespace Velmora {
    // A part of a model's bytes.
    struct ByteRange {
        std::uint64_t offset;
        std::uint64_t size;
    };

    // text with ASCII letters in lower case, as file extensions are compared.
    std::string Lowercase(std::string_view text);

    // What is wrong with a model whose first bytes are head and whose size is size, read as
    // format (a file extension without the dot); empty when nothing is.
    std::string ModelHeadProblem(std::span<const std::byte> head, std::uintmax_t size,
                                 std::string_view format);

    // Where the glTF JSON document of a model lies: all of a text glTF (format "gltf"), the
    // first chunk of a binary one; nothing for other formats, nor for a binary glTF whose JSON
    // chunk is missing or cut off (Assimp reports that itself).
    std::optional<ByteRange> GltfJsonRange(std::span<const std::byte> head, std::uintmax_t size,
                                           std::string_view format);
} // namespace Velmora

// Checks of the first bytes of a model before Assimp parses it, for malformations that send
// Assimp 6 into a cut-off read or into work without end: an OFF or PLY header counting
// billions of vertices takes it many seconds and gigabytes, a comment anywhere before the
// first vertex of an OFF file makes it loop for good.
namespace Velmora {
    namespace {
        bool StartsWith(std::span<const std::byte> bytes, std::size_t offset,
                        std::string_view text) {
            return bytes.size() >= offset + text.size() &&
                   std::equal(text.begin(), text.end(), bytes.begin() + offset,
                              [](char c, std::byte b) { return static_cast<std::byte>(c) == b; });
        }

        std::uint32_t LittleEndian32(std::span<const std::byte> bytes, std::size_t offset) {
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < 4; i++) {
                value |= std::to_integer<std::uint32_t>(bytes[offset + i]) << (8 * i);
            }
            return value;
        }

        // A binary glTF states its own length in its header, and that of its first (JSON) chunk
        // in the chunk's: a shorter file was cut off, a longer chunk would make Assimp allocate
        // whatever the field says.
        std::string GlbProblem(std::span<const std::byte> head, std::uintmax_t size) {
            if (head.size() < 12 || !StartsWith(head, 0, "glTF")) {
                return {};
            }
            const std::uint32_t length = LittleEndian32(head, 8);
            if (length > size) {
                return "it is truncated: its glTF header gives " + std::to_string(length) +
                       " bytes, it has " + std::to_string(size);
            }
            if (head.size() >= 20 && 20 + std::uint64_t{LittleEndian32(head, 12)} > length) {
                return "its first glTF chunk of " + std::to_string(LittleEndian32(head, 12)) +
                       " bytes runs past the " + std::to_string(length) + " bytes of the file";
            }
            return {};
        }

        // Whitespace-separated words of a text head, '#' comments skipped. The last word may be
        // cut off by the end of the head; it is not returned.
        struct Words {
            std::string_view text;
            bool whole; // text is all of the data, so a word at its end is complete
            bool sawComment = false;
            bool Next(std::string_view& word) {
                while (!text.empty()) {
                    const unsigned char c = static_cast<unsigned char>(text.front());
                    if (c == '#') {
                        sawComment = true;
                        const std::size_t end = text.find('\n');
                        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
                    } else if (std::isspace(c)) {
                        text.remove_prefix(1);
                    } else {
                        break;
                    }
                }
                std::size_t length = 0;
                while (length < text.size() &&
                       !std::isspace(static_cast<unsigned char>(text[length])) &&
                       text[length] != '#') {
                    length++;
                }
                if (length == 0 || (length == text.size() && !whole)) {
                    return false;
                }
                word = text.substr(0, length);
                text.remove_prefix(length);
                return true;
            }
        };

        bool IsCount(std::string_view word) {
            return !word.empty() && word.size() <= 18 &&
                   std::all_of(word.begin(), word.end(),
                               [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        }

        // Whether a comment follows the counts: on their line, or before the first data line.
        bool CommentBeforeData(std::string_view afterCounts) {
            const std::size_t lineEnd = afterCounts.find('\n');
            if (afterCounts.substr(0, lineEnd).find('#') != std::string_view::npos) {
                return true;
            }
            if (lineEnd == std::string_view::npos) {
                return false;
            }
            const std::size_t data = afterCounts.find_first_not_of(" \t\r\n", lineEnd);
            return data != std::string_view::npos && afterCounts[data] == '#';
        }

        // An OFF file starts with an optional keyword ending in "OFF", then the counts of
        // vertices, faces and edges. Each vertex takes at least five bytes ("0 0 0" and a line
        // end), each face at least seven ("3 0 1 2"). Assimp reads a file as OFF by its
        // extension or, failing that, by the keyword.
        std::string OffProblem(std::span<const std::byte> head, std::uintmax_t size,
                               std::string_view format) {
            Words words{{reinterpret_cast<const char*>(head.data()), head.size()},
                        head.size() == size};
            std::string_view word;
            bool more = words.Next(word);
            const bool keyword = more && Lowercase(word).ends_with("off");
            if (!keyword && Lowercase(format) != "off") {
                return {};
            }
            if (keyword) {
                more = words.Next(word);
            }
            std::array<std::uint64_t, 2> counts{};
            std::size_t found = 0;
            for (; more && found < counts.size(); found++) {
                if (!IsCount(word)) {
                    return "its OFF header is malformed: \"" + std::string(word) +
                           "\" is not a count";
                }
                counts[found] = std::stoull(std::string(word));
                more = found + 1 < counts.size() && words.Next(word);
            }
            if (words.sawComment || CommentBeforeData(words.text)) {
                return "it has a comment before its first vertex, which Assimp cannot read";
            }
            // Counts not found are zero here; Assimp reports them missing.
            if (counts[0] > size / 5 || counts[1] > size / 7 ||
                counts[0] * 5 + counts[1] * 7 > size) {
                return "its OFF header counts " + std::to_string(counts[0]) + " vertices" +
                       (found > 1 ? " and " + std::to_string(counts[1]) + " faces" : "") +
                       ", more than " + std::to_string(size) + " bytes can hold";
            }
            return {};
        }

        // The whitespace-separated words of one line.
        std::vector<std::string_view> LineWords(std::string_view line) {
            std::vector<std::string_view> words;
            while (true) {
                const std::size_t start = line.find_first_not_of(" \t\r");
                if (start == std::string_view::npos) {
                    return words;
                }
                line.remove_prefix(start);
                const std::size_t length = std::min(line.find_first_of(" \t\r"), line.size());
                words.push_back(line.substr(0, length));
                line.remove_prefix(length);
            }
        }

        // A PLY header gives each element's count and properties up to "end_header". Every
        // property value takes at least one byte (binary) or two (a digit and a separator), so
        // counts beyond that are refused: Assimp reserves memory for them before reading.
        std::string PlyProblem(std::span<const std::byte> head, std::uintmax_t size,
                               std::string_view format) {
            const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
            if (!text.starts_with("ply") && Lowercase(format) != "ply") {
                return {};
            }
            const std::size_t end = text.find("end_header");
            if (end == std::string_view::npos) {
                return {}; // no whole header to judge; Assimp reports what is missing
            }
            std::uint64_t values = 0;
            std::uint64_t count = 0;
            std::uint64_t properties = 0;
            std::string_view header = text.substr(0, end);
            while (!header.empty()) {
                const std::size_t lineEnd = std::min(header.find('\n'), header.size());
                const std::vector<std::string_view> words = LineWords(header.substr(0, lineEnd));
                header.remove_prefix(std::min(lineEnd + 1, header.size()));
                if (words.size() == 3 && words[0] == "element") {
                    if (!IsCount(words[2]) || std::stoull(std::string(words[2])) > size) {
                        return "its PLY header gives element \"" + std::string(words[1]) +
                               "\" a count of " + std::string(words[2]) + ", which its " +
                               std::to_string(size) + " bytes cannot hold";
                    }
                    values += count * std::max<std::uint64_t>(properties, 1);
                    count = std::stoull(std::string(words[2]));
                    properties = 0;
                } else if (!words.empty() && words[0] == "property") {
                    properties++;
                }
            }
            values += count * std::max<std::uint64_t>(properties, 1);
            if (values > size) {
                return "its PLY header counts " + std::to_string(values) +
                       " values, more than its " + std::to_string(size) + " bytes can hold";
            }
            return {};
        }
    } // namespace

    std::string Lowercase(std::string_view text) {
        std::string lower(text);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lower;
    }

    std::optional<ByteRange> GltfJsonRange(std::span<const std::byte> head, std::uintmax_t size,
                                           std::string_view format) {
        if (StartsWith(head, 0, "glTF")) {
            if (head.size() < 20 || !StartsWith(head, 16, "JSON")) {
                return std::nullopt;
            }
            const ByteRange json{20, LittleEndian32(head, 12)};
            return json.offset + json.size <= size ? std::optional(json) : std::nullopt;
        }
        if (Lowercase(format) == "gltf") {
            return ByteRange{0, size};
        }
        return std::nullopt;
    }

    std::string ModelHeadProblem(std::span<const std::byte> head, std::uintmax_t size,
                                 std::string_view format) {
        if (std::string problem = GlbProblem(head, size); !problem.empty()) {
            return problem;
        }
        if (std::string problem = OffProblem(head, size, format); !problem.empty()) {
            return problem;
        }
        return PlyProblem(head, size, format);
    }
} // namespace Velmora
