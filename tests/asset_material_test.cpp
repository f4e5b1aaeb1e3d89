// Materials and their textures as the loader reads them: from Assimp's glTF test models (an
// embedded and a file texture, factor-only materials), from the fixtures in
// tests/support/textures (two materials with known samplers, alpha modes, factors, vertex
// colours and images; see make_fixtures.py), and from broken or missing images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>
import Velmora.Asset;

using namespace Velmora;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {
    // Loads models and decodes images, then compares the results with values known in advance.
    // Tests that only read use the shared model and fixture directories; tests that change a file
    // work on a ScratchFixtures copy, where a rewritten textured.gltf leads LoadModel to a
    // missing, broken or misplaced texture. UsedMaterials, BaseColorImage and Pixel lead from a
    // loaded model to a material, its image and one RGBA value. The table of bad images runs
    // twice, once straight through DecodeImage and once through a model that refers to the image.
    // The last test goes the other way: it writes a PNG and decodes it again.
    const fs::path Models = VELMORA_ASSIMP_MODELS;
    const fs::path Fixtures = VELMORA_TEXTURE_FIXTURES;

    // Binary mode and stream-buffer iterators keep every byte, whitespace included. A file that
    // cannot be opened gives an empty string, not an exception.
    std::string ReadBytes(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // A copy of the fixtures in a directory of its own per test, removed afterwards.
    class ScratchFixtures {
    public:
        // Must run inside a test, since current_test_info() is null outside one. The process id
        // and the suite and test names keep test programs running side by side out of each other's
        // directories.
        ScratchFixtures() {
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            std::string name = "velmora-material-" + std::to_string(getpid()) + "-" +
                               test->test_suite_name() + "-" + test->name();
            // Names of parameterised tests contain slashes, as in Asset/BadImages; left in, they
            // would split the name into nested directories, and the destructor would remove only
            // the innermost.
            std::replace(name.begin(), name.end(), '/', '_');
            path = fs::temp_directory_path() / name;
            // An earlier process with the same id may have left a directory behind; copy_file
            // would fail on files that already exist there.
            fs::remove_all(path);
            // The model sits one level down so that path itself is outside the model's directory
            // but still inside the scratch area. The test of "../quad.png" needs such a place.
            fs::create_directories(path / "models");
            for (const char* file : {"textured.gltf", "quad.png", "textured.jpg"}) {
                fs::copy_file(Fixtures / file, path / "models" / file);
            }
        }
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the whole test program.
        ~ScratchFixtures() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        // The temporary stream is closed at the end of its statement, so the contents are on disk
        // before the path is returned. An existing file is replaced; the directory must exist
        // already.
        fs::path Write(const fs::path& relative, const std::string& contents) const {
            std::ofstream(path / relative, std::ios::binary) << contents;
            return path / relative;
        }
        fs::path Model() const { return path / "models" / "textured.gltf"; }
        // The fixture model with its reference to quad.png replaced by reference.
        fs::path ModelReferring(const std::string& reference) const {
            // The whole text is read before Write opens the same file, which empties it.
            std::string text = ReadBytes(Model());
            // The 10 characters are the eight of quad.png and its two quotes. If the fixture no
            // longer had that text, find would give npos and replace would throw. The reference
            // goes into the JSON as it is, so a quote or backslash in it would have to be escaped
            // by the caller.
            text.replace(text.find("\"quad.png\""), 10, "\"" + reference + "\"");
            return Write("models/textured.gltf", text);
        }
        fs::path path;
    };

    // Rows run from the top, four bytes RGBA a pixel: (1, 1) in an image 2 wide starts at (1 * 2 +
    // 1) * 4 = 12. Nothing checks the range, so callers establish the image's size first. The int
    // results compare with plain numbers and print as such.
    std::array<int, 4> Pixel(const ImageData& image, std::uint32_t x, std::uint32_t y) {
        const std::size_t at = (std::size_t{y} * image.width + x) * 4;
        return {std::to_integer<int>(image.pixels[at]), std::to_integer<int>(image.pixels[at + 1]),
                std::to_integer<int>(image.pixels[at + 2]),
                std::to_integer<int>(image.pixels[at + 3])};
    }

    // Throws instead of using ASSERT, which works only in functions returning void; GoogleTest
    // reports the exception as a failure of the test. The reference points into model, so model
    // must outlive it.
    const ImageData& BaseColorImage(const ModelData& model, const MaterialData& material) {
        if (!material.baseColorTexture.Present() ||
            material.baseColorTexture.image >= model.images.size()) {
            throw std::runtime_error("no base colour image");
        }
        return model.images[material.baseColorTexture.image];
    }

    // The materials the meshes use (Assimp adds a default one to some files, which none uses).
    std::vector<const MaterialData*> UsedMaterials(const ModelData& model) {
        // The set drops duplicates and sorts: meshes with materials 2, 0, 2 give materials 0 and
        // 2, in that order.
        std::set<std::uint32_t> used;
        for (const MeshData& mesh : model.meshes) {
            used.insert(mesh.material);
        }
        std::vector<const MaterialData*> materials;
        for (const std::uint32_t index : used) {
            // at() turns a mesh's index past the materials into an exception. The pointers stay
            // valid only as long as the model does.
            materials.push_back(&model.materials.at(index));
        }
        return materials;
    }

    // The Cesium logo of BoxTextured, 211 × 211, embedded in the glb and a file beside the
    // gltf; the pixel values were read from the PNG with an independent decoder. The two
    // files' samplers differ in their wrap modes only.
    void ExpectBoxTextured(const ModelData& model, TextureWrap wrapU = TextureWrap::Repeat,
                           TextureWrap wrapV = TextureWrap::Repeat) {
        const std::vector<const MaterialData*> used = UsedMaterials(model);
        // A failed ASSERT leaves only this helper, not the calling test; the callers have nothing
        // after the call that would depend on it.
        ASSERT_EQ(used.size(), 1u);
        ASSERT_EQ(model.images.size(), 1u);
        const MaterialData& material = *used[0];
        EXPECT_EQ(material.name, "Texture");
        EXPECT_EQ(material.metallicFactor, 0.0f);
        EXPECT_EQ(material.baseColorFactor, (std::array<float, 4>{1, 1, 1, 1}));
        EXPECT_EQ(material.alphaMode, AlphaMode::Opaque);
        const TextureRef& texture = material.baseColorTexture;
        EXPECT_EQ(texture.texCoord, 0u);
        EXPECT_EQ(texture.wrapU, wrapU);
        EXPECT_EQ(texture.wrapV, wrapV);
        EXPECT_EQ(texture.magFilter, TextureFilter::Linear);
        EXPECT_EQ(texture.minFilter, TextureFilter::Nearest); // NEAREST_MIPMAP_LINEAR
        // A glTF minification mode holds two choices, kept apart here: the filter within a level
        // goes to minFilter, and whether there are levels at all goes to mipmapped.
        EXPECT_TRUE(texture.mipmapped);
        const ImageData& image = BaseColorImage(model, material);
        // Width, height and byte count (211 * 211 * 4 = 178084) are asserted before Pixel reads at
        // offsets worked out from them.
        ASSERT_EQ(image.width, 211u);
        ASSERT_EQ(image.height, 211u);
        ASSERT_EQ(image.pixels.size(), 211u * 211u * 4u);
        EXPECT_EQ(Pixel(image, 0, 0), (std::array<int, 4>{220, 220, 220, 255}));
        EXPECT_EQ(Pixel(image, 105, 105), (std::array<int, 4>{255, 255, 255, 255}));
        // Three different channel values, unlike the greys above, so a swap of red and blue would
        // show here.
        EXPECT_EQ(Pixel(image, 150, 100), (std::array<int, 4>{108, 173, 223, 255}));
        for (const MeshData& mesh : model.meshes) {
            // Two floats, u and v, for each vertex of the first set; the second set stays empty
            // when the file has none.
            EXPECT_EQ(mesh.texCoords[0].size(), VertexCount(mesh) * 2);
            EXPECT_TRUE(mesh.texCoords[1].empty());
        }
    }

    TEST(Materials, BaseColorTextureEmbeddedInAGlb) {
        ExpectBoxTextured(LoadModel(Models / "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb"));
    }

    TEST(Materials, BaseColorTextureBesideAGltf) {
        // The wrap modes differ between u and v, so a loader that mixed up the two axes would
        // fail.
        ExpectBoxTextured(LoadModel(Models / "glTF2/BoxTextured-glTF/BoxTextured.gltf"),
                          TextureWrap::MirroredRepeat, TextureWrap::ClampToEdge);
    }

    TEST(Materials, EmbeddedTextureFromMemory) {
        // The span passed on only views this string, so it has to stay alive through the call.
        // With no file name to go by, "glb" tells the format.
        const std::string glb = ReadBytes(Models / "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
        ExpectBoxTextured(LoadModelFromMemory(std::as_bytes(std::span(glb)), "glb", "box"));
    }

    // 2CylinderEngine's parts are coloured by factors alone (values from its glTF document).
    TEST(Materials, FactorOnlyMaterialsKeepTheirColours) {
        const ModelData model =
            LoadModel(Models / "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb");
        EXPECT_TRUE(model.images.empty());
        // Only membership is tested below: a colour used by several materials counts once, and
        // further colours in the file do no harm.
        std::set<std::array<float, 4>> colours;
        for (const MaterialData* material : UsedMaterials(model)) {
            EXPECT_FALSE(material->baseColorTexture.Present()) << material->name;
            EXPECT_EQ(material->metallicFactor, 0.0f) << material->name;
            colours.insert(material->baseColorFactor);
        }
        // The colours are compared exactly, so the loader has to arrive at the same float as these
        // literals.
        const float k = 0.85f;
        for (const std::array<float, 4> colour : {std::array<float, 4>{k, 0.561f, 0, 1},
                                                  {k, 0, 0, 1},
                                                  {0, 0, k, 1},
                                                  {0, 0.425f, 0.425f, 1},
                                                  {0, 0.561f, k, 1},
                                                  {k, k, k, 1}}) {
            EXPECT_TRUE(colours.contains(colour))
                << colour[0] << " " << colour[1] << " " << colour[2];
        }
        // The lambda below indexes materials without a range check, so each mesh's index is
        // checked first, and ASSERT stops the test at a bad one.
        for (const MeshData& mesh : model.meshes) {
            ASSERT_LT(mesh.material, model.materials.size());
        }
        // The orange parts use a material named Material_17.
        EXPECT_TRUE(std::any_of(model.meshes.begin(), model.meshes.end(), [&](const MeshData& m) {
            return model.materials[m.material].name == "Material_17";
        }));
    }

    TEST(Materials, FixtureMaterialsSamplersAndVertexData) {
        const ModelData model = LoadModel(Fixtures / "textured.gltf");
        ASSERT_EQ(model.meshes.size(), 2u);
        ASSERT_EQ(UsedMaterials(model).size(), 2u);
        ASSERT_EQ(model.images.size(), 2u);
        // The meshes come in a fixed order, the masked one first; what follows depends on it.
        const MeshData& masked = model.meshes[0];
        const MaterialData& mask = model.materials[masked.material];
        EXPECT_EQ(mask.name, "Masked");
        EXPECT_EQ(mask.alphaMode, AlphaMode::Mask);
        // The factors here differ from glTF's defaults (cutoff 0.5, metallic and roughness 1), so
        // a loader that skipped them would be noticed. They are binary fractions, which a float
        // holds exactly, so EXPECT_EQ is fitting.
        EXPECT_EQ(mask.alphaCutoff, 0.25f);
        EXPECT_TRUE(mask.doubleSided);
        EXPECT_EQ(mask.baseColorFactor, (std::array<float, 4>{0.5f, 0.25f, 1, 1}));
        EXPECT_EQ(mask.metallicFactor, 0.125f);
        EXPECT_EQ(mask.roughnessFactor, 0.75f);
        EXPECT_EQ(mask.baseColorTexture.wrapU, TextureWrap::ClampToEdge);
        EXPECT_EQ(mask.baseColorTexture.wrapV, TextureWrap::MirroredRepeat);
        EXPECT_EQ(mask.baseColorTexture.magFilter, TextureFilter::Nearest);
        EXPECT_EQ(mask.baseColorTexture.minFilter, TextureFilter::Nearest);
        // The counterpart of BoxTextured's sampler: Nearest again, but without mipmaps.
        EXPECT_FALSE(mask.baseColorTexture.mipmapped);
        EXPECT_FALSE(mask.emissiveTexture.Present());
        const ImageData& quad = BaseColorImage(model, mask);
        ASSERT_EQ(quad.width, 2u);
        ASSERT_EQ(quad.height, 2u);
        // The four pixels all differ, so an image flipped in either direction, or with its rows
        // and columns swapped, would fail.
        EXPECT_EQ(Pixel(quad, 0, 0), (std::array<int, 4>{255, 0, 0, 255}));
        EXPECT_EQ(Pixel(quad, 1, 0), (std::array<int, 4>{0, 255, 0, 255}));
        EXPECT_EQ(Pixel(quad, 0, 1), (std::array<int, 4>{0, 0, 255, 255}));
        // Alpha 0 with the white kept: multiplied by its alpha, the colour would have become 0, 0,
        // 0.
        EXPECT_EQ(Pixel(quad, 1, 1), (std::array<int, 4>{255, 255, 255, 0}));
        // The file's uv values, v down the image as glTF has them.
        EXPECT_EQ(masked.texCoords[0],
                  (std::vector<float>{0.25f, 0.75f, 0.75f, 0.75f, 0.75f, 0.25f, 0.25f, 0.25f}));
        // Four floats a vertex; the last vertex's alpha of 0.5 shows that the fourth component
        // comes from the file and is not filled in with 1.
        EXPECT_EQ(masked.colors,
                  (std::vector<float>{1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0.5f}));

        const MeshData& glowing = model.meshes[1];
        const MaterialData& glow = model.materials[glowing.material];
        EXPECT_EQ(glow.name, "Glowing");
        EXPECT_TRUE(glowing.colors.empty());
        EXPECT_EQ(glow.alphaMode, AlphaMode::Blend);
        EXPECT_FALSE(glow.doubleSided);
        // Element 3 is the alpha of the RGBA factor.
        EXPECT_EQ(glow.baseColorFactor[3], 0.5f);
        EXPECT_FALSE(glow.baseColorTexture.Present());
        EXPECT_EQ(glow.emissiveFactor, (std::array<float, 3>{1, 0.5f, 0}));
        // Asserted, because the texture's image index is used below to index model.images.
        ASSERT_TRUE(glow.emissiveTexture.Present());
        EXPECT_EQ(glow.emissiveTexture.wrapU, TextureWrap::Repeat);
        EXPECT_EQ(glow.emissiveTexture.minFilter, TextureFilter::Linear);
        EXPECT_TRUE(glow.emissiveTexture.mipmapped);
        // The JPEG: left half red, right half blue, within JPEG's error.
        const ImageData& jpeg = model.images[glow.emissiveTexture.image];
        ASSERT_EQ(jpeg.width, 16u);
        ASSERT_EQ(jpeg.height, 8u);
        // The colours meet at column 8; columns 2 and 13 of row 4 lie well to either side of it,
        // away from any bleeding at the edge.
        for (const auto& [x, expected] : {std::pair{2u, std::array<int, 4>{255, 0, 0, 255}},
                                          std::pair{13u, std::array<int, 4>{0, 0, 255, 255}}}) {
            const std::array<int, 4> pixel = Pixel(jpeg, x, 4);
            for (std::size_t c = 0; c < 4; c++) {
                // Allows 8 steps out of 255, so a red of 247 would still pass. EXPECT_EQ would
                // depend on the exact rounding of the JPEG decoder.
                EXPECT_NEAR(pixel[c], expected[c], 8) << "x " << x << " channel " << c;
            }
        }
    }

    // One image however many materials use it.
    TEST(Materials, AnImageIsDecodedOnce) {
        ScratchFixtures scratch;
        // The lambda is called at once, and its text is complete before Write empties the file.
        // The 14 characters replaced are the name textured.jpg with its two quotes.
        const fs::path model = scratch.Write("models/textured.gltf", [&] {
            std::string text = ReadBytes(scratch.Model());
            text.replace(text.find("\"textured.jpg\""), 14, "\"quad.png\"");
            return text;
        }());
        const ModelData loaded = LoadModel(model);
        EXPECT_EQ(loaded.images.size(), 1u);
        // One material uses the image for its base colour and the other for its emission; both
        // must arrive at the same index.
        EXPECT_EQ(loaded.materials[0].baseColorTexture.image,
                  loaded.materials[1].emissiveTexture.image);
    }

    TEST(Materials, VertexColoursAndTextureCoordinatesOfAnObj) {
        ScratchFixtures scratch;
        // The texture named by map_Kd is the quad.png that ScratchFixtures has already copied into
        // models.
        scratch.Write("models/quad.mtl", "newmtl Tinted\nKd 0.5 0.25 1\nd 0.5\nmap_Kd quad.png\n");
        const fs::path obj =
            scratch.Write("models/quad.obj", "mtllib quad.mtl\nusemtl Tinted\n"
                                             "v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1\n"
                                             "vt 0.25 0.75\nvt 1 0.75\nvt 0.25 0\nf 1/1 2/2 3/3\n");
        const ModelData model = LoadModel(obj);
        ASSERT_EQ(model.meshes.size(), 1u);
        const MeshData& mesh = model.meshes[0];
        const MaterialData& material = model.materials.at(mesh.material);
        EXPECT_EQ(material.name, "Tinted");
        // Kd gives the first three components and d the alpha; an alpha of 0.5 is also what makes
        // the material Blend below.
        EXPECT_EQ(material.baseColorFactor, (std::array<float, 4>{0.5f, 0.25f, 1, 0.5f}));
        EXPECT_EQ(material.alphaMode, AlphaMode::Blend);
        EXPECT_EQ(BaseColorImage(model, material).width, 2u);
        // OBJ's v runs up the image: flipped to run down it.
        EXPECT_EQ(mesh.texCoords[0], (std::vector<float>{0.25f, 0.25f, 1, 0.25f, 0.25f, 1}));
        // The file's colours have three components; the fourth is filled in as 1.
        EXPECT_EQ(mesh.colors, (std::vector<float>{1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1}));
    }

    // A file without materials gets one default, white and opaque.
    TEST(Materials, AFileWithoutMaterialsGetsTheDefault) {
        const ModelData model = LoadModel(Models / "PLY/cube.ply");
        ASSERT_GE(model.materials.size(), 1u);
        // Judges the material the mesh refers to, since the list may hold more than one.
        const MaterialData& material = model.materials[model.meshes.at(0).material];
        EXPECT_EQ(material.baseColorFactor, (std::array<float, 4>{1, 1, 1, 1}));
        EXPECT_EQ(material.alphaMode, AlphaMode::Opaque);
        EXPECT_TRUE(model.images.empty());
    }

    // A missing texture file leaves its material with its factor, named in one warning line;
    // so does a reference that leads out of the model's directory, looked up by its file name
    // beside the model instead.
    TEST(Materials, MissingTextureFallsBackToTheFactorWithOneWarningLine) {
        ScratchFixtures scratch;
        // Together with the changed reference this leaves both of the model's textures missing, so
        // the single line has to gather two names.
        fs::remove(scratch.path / "models" / "textured.jpg");
        const fs::path model = scratch.ModelReferring("missing.png");
        ::testing::internal::CaptureStderr();
        const ModelData loaded = LoadModel(model);
        // Ends the capture, so only what was written to stderr during LoadModel is compared.
        const std::string warning = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(loaded.images.empty());
        EXPECT_FALSE(loaded.materials[0].baseColorTexture.Present());
        EXPECT_FALSE(loaded.materials[1].emissiveTexture.Present());
        EXPECT_EQ(loaded.materials[0].baseColorFactor, (std::array<float, 4>{0.5f, 0.25f, 1, 1}));
        // Compared as a whole: a second line, or other output on stderr, would fail. The names
        // follow the order of the materials.
        EXPECT_EQ(warning, "Model \"" + model.string() +
                               "\": texture \"missing.png\" not found; texture \"textured.jpg\" "
                               "not found; their materials use their factors instead\n");
    }

    // Data in memory reads no other file, textures beside it neither.
    TEST(Materials, DataInMemoryReadsNoTextureFile) {
        // Taken from the fixture directory, where both images do exist, so it is the loading from
        // memory, not a missing file, that keeps them out.
        const std::string text = ReadBytes(Fixtures / "textured.gltf");
        ::testing::internal::CaptureStderr();
        const ModelData model =
            LoadModelFromMemory(std::as_bytes(std::span(text)), "gltf", "quad in memory");
        const std::string warning = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(model.images.empty());
        EXPECT_FALSE(model.materials[0].baseColorTexture.Present());
        // The name passed to the loader stands where a file's path would, and the reason differs
        // from the "not found" of a file.
        EXPECT_EQ(warning, "Model \"quad in memory\": texture \"quad.png\" is not embedded (data "
                           "in memory reads no other file); texture \"textured.jpg\" is not "
                           "embedded (data in memory reads no other file); their materials use "
                           "their factors instead\n");
    }

    TEST(Materials, TexturePathsStayInTheModelsDirectory) {
        // Nothing here creates this directory; the expectations concern only the text of the
        // paths.
        const fs::path dir = "/models/car";
        EXPECT_EQ(TextureFilePath(dir, "paint.png"), "/models/car/paint.png");
        EXPECT_EQ(TextureFilePath(dir, "textures/paint.png"), "/models/car/textures/paint.png");
        // Backslashes count as separators too, and a subdirectory inside the model's directory is
        // kept.
        EXPECT_EQ(TextureFilePath(dir, "textures\\paint.png"), "/models/car/textures/paint.png");
        // Dots are resolved before the path is judged: a/.. cancels out and the path stays inside.
        // The a/../../paint.png below comes down to ../paint.png, which leads out, so only its
        // file name is kept.
        EXPECT_EQ(TextureFilePath(dir, "./a/../paint.png"), "/models/car/paint.png");
        EXPECT_EQ(TextureFilePath(dir, "../shared/paint.png"), "/models/car/paint.png");
        EXPECT_EQ(TextureFilePath(dir, "a/../../paint.png"), "/models/car/paint.png");
        EXPECT_EQ(TextureFilePath(dir, "/etc/paint.png"), "/models/car/paint.png");
        // To POSIX a drive letter is an ordinary relative name, so a test for absolute paths alone
        // would have given /models/car/C:/Users/me/paint.png.
        EXPECT_EQ(TextureFilePath(dir, "C:\\Users\\me\\paint.png"), "/models/car/paint.png");

        // Through the loader: the texture beside the model, not the one the path names.
        ScratchFixtures scratch;
        // The decoy is 16 pixels wide and the quad.png beside the model 2, so the width checked
        // below tells which of them was read.
        fs::copy_file(Fixtures / "textured.jpg", scratch.path / "quad.png"); // outside
        const ModelData model = LoadModel(scratch.ModelReferring("../quad.png"));
        EXPECT_EQ(BaseColorImage(model, model.materials[0]).width, 2u);
    }

    // Works bit by bit, without a table. The mask 0u - (crc & 1) is all ones when the lowest bit
    // is set and 0 otherwise, so the constant is mixed in only for a set bit.
    std::uint32_t Crc32(const std::string& bytes) {
        std::uint32_t crc = 0xffffffffu;
        for (const char c : bytes) {
            // Without the cast, a byte from 0x80 up would be sign-extended where char is signed
            // and would change the upper 24 bits as well.
            crc ^= static_cast<unsigned char>(c);
            for (int k = 0; k < 8; k++) {
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
            }
        }
        return ~crc;
    }

    // Overwrites four bytes, the highest first, as PNG stores its numbers: 16384 (0x4000) becomes
    // 00 00 40 00. The string must already reach past at + 3.
    void PutBigEndian(std::string& bytes, std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; i++) {
            bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
        }
    }

    // quad.png with its header's width and height replaced (and its CRC made right).
    std::string PngWithSize(std::uint32_t width, std::uint32_t height) {
        std::string png = ReadBytes(Fixtures / "quad.png");
        PutBigEndian(png, 16, width);
        PutBigEndian(png, 20, height);
        // The header chunk's checksum covers its type and data, 17 bytes from offset 12, and
        // follows them at 29. It is computed last, since it has to include the new width and
        // height.
        PutBigEndian(png, 29, Crc32(png.substr(12, 17)));
        return png;
    }

    // One broken input: label becomes part of the test's name, so it must be unique and made of
    // letters, digits or underscores. bytes is a function, so a fixture is read only when the test
    // runs. reason is the part of the message that tells the cases apart.
    struct BadImage {
        const char* label;
        std::function<std::string()> bytes;
        const char* reason;
    };

    // GoogleTest finds this by argument type and prints the label in place of the object's raw
    // bytes.
    void PrintTo(const BadImage& image, std::ostream* out) {
        *out << image.label;
    }

    // PngWithSize keeps the checksum right, so those cases get as far as the size: 100000 breaks
    // the limit on a side, while 16384 × 8193 keeps to it but needs 536936448 bytes at four a
    // pixel, past 256 MiB. A size of 3 × 2 is allowed, but the pixel data was made for a width of
    // 2.
    const BadImage BadImageCases[] = {
        {"TruncatedPng", [] { return ReadBytes(Fixtures / "quad.png").substr(0, 50); },
         "it is not a valid PNG: "},
        {"PngOfAWrongSize", [] { return PngWithSize(3, 2); }, "it is not a valid PNG: "},
        {"PngOfAHugeSize", [] { return PngWithSize(100000, 100000); },
         "its declared size of 100000 × 100000 pixels is past the limit of 16384 pixels a side "
         "and 256 MiB"},
        {"PngPastTheByteLimit", [] { return PngWithSize(16384, 8193); },
         "its declared size of 16384 × 8193 pixels is past the limit"},
        {"PngWithABadChecksum",
         [] {
             std::string png = ReadBytes(Fixtures / "quad.png");
             // Changes the width from 2 to 65538 and leaves the checksum as it was. That width is
             // past the limit as well, yet the reason expected is the invalid PNG, so the checksum
             // has to be judged before the size.
             png[17] ^= 1;
             return png;
         },
         "it is not a valid PNG: "},
        {"TruncatedJpeg", [] { return ReadBytes(Fixtures / "textured.jpg").substr(0, 400); },
         "it is not a valid JPEG: "},
        {"JpegHeaderOnly", [] { return ReadBytes(Fixtures / "textured.jpg").substr(0, 20); },
         "it is not a valid JPEG: "},
        {"NotAnImage", [] { return std::string("just some text, no pixels\n"); },
         "it is neither a PNG nor a JPEG image"},
        {"Empty", [] { return std::string(); }, "it has no data"},
    };

    class BadImages : public ::testing::TestWithParam<BadImage> {};

    TEST_P(BadImages, AreRefusedByTheDecoder) {
        const std::string bytes = GetParam().bytes();
        try {
            const ImageData image = DecodeImage(std::as_bytes(std::span(bytes)), "bad.png");
            FAIL() << "decoded " << image.width << " × " << image.height;
        } catch (const std::runtime_error& error) {
            // The name is only what the caller passed in. The JPEG cases go by bad.png too and
            // still expect a JPEG error, so the format is told from the content, not the
            // extension.
            EXPECT_THAT(error.what(), StartsWith("Could not decode image \"bad.png\": "));
            EXPECT_THAT(error.what(), HasSubstr(GetParam().reason));
        }
    }

    // A texture file that is there but cannot be read refuses the model, naming both.
    TEST_P(BadImages, RefuseTheModelThatUsesThem) {
        ScratchFixtures scratch;
        // The file has to exist, if only as an empty one: a missing texture would give a warning
        // and a loaded model instead of an error.
        scratch.Write("models/bad.png", GetParam().bytes());
        const fs::path model = scratch.ModelReferring("bad.png");
        try {
            LoadModel(model);
            FAIL() << "loaded";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), StartsWith("Could not load model \"" + model.string() +
                                                 "\": its texture \"bad.png\" cannot be read: "));
            EXPECT_THAT(error.what(), HasSubstr(GetParam().reason));
        }
    }

    INSTANTIATE_TEST_SUITE_P(Asset, BadImages, ::testing::ValuesIn(BadImageCases),
                             [](const auto& info) { return std::string(info.param.label); });

    TEST(DecodeImage, ReadsPngAndJpeg) {
        const std::string png = ReadBytes(Fixtures / "quad.png");
        const ImageData quad = DecodeImage(std::as_bytes(std::span(png)), "quad.png");
        EXPECT_EQ(quad.name, "quad.png");
        EXPECT_EQ(Pixel(quad, 1, 1), (std::array<int, 4>{255, 255, 255, 0}));
        const std::string jpeg = ReadBytes(Fixtures / "textured.jpg");
        const ImageData decoded = DecodeImage(std::as_bytes(std::span(jpeg)), "textured.jpg");
        EXPECT_EQ(decoded.pixels.size(), 16u * 8u * 4u);
        // JPEG has no alpha channel, so the decoder fills in full opacity.
        EXPECT_EQ(Pixel(decoded, 0, 0)[3], 255);
    }

    // The fuzzer's seeds run here on every build, not only where the fuzzer is built.
    TEST(DecodeImage, EveryFuzzerSeedDecodesOrNamesItsProblem) {
        std::size_t seeds = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(VELMORA_IMAGE_FUZZER_SEEDS))) {
            const std::string bytes = ReadBytes(entry.path());
            SCOPED_TRACE(entry.path().filename().string());
            try {
                const ImageData image = DecodeImage(std::as_bytes(std::span(bytes)), "seed");
                // The multiplication is done in size_t, since a product of two 32-bit sizes could
                // wrap around.
                EXPECT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
            } catch (const std::runtime_error& error) {
                EXPECT_THAT(error.what(), StartsWith("Could not decode image \"seed\": "));
            }
            seeds++;
        }
        // Without a lower bound the test would pass on an empty directory, having checked nothing.
        EXPECT_GE(seeds, 4u);
    }

    // A picture written as PNG reads back as it was, replacing a file of that name; a picture
    // that cannot be written names its file and leaves nothing in the directory.
    TEST(WritePng, RoundTripsThroughTheDecoderAndLeavesNoFileWhenItFails) {
        const ScratchFixtures scratch;
        // Six pixels, 2 wide and 3 high, so exchanged sides would show. Several are partly or
        // fully transparent, so colours altered by their alpha would show too.
        const std::vector<std::uint8_t> rgba = {255, 0,  0,   255, 0,   255, 0,   128,
                                                0,   0,  255, 0,   255, 255, 255, 255,
                                                10,  20, 30,  40,  50,  60,  70,  80};
        const fs::path file = scratch.Write("picture.png", "an older file");
        WritePng(file, 2, 3, rgba);
        const std::string bytes = ReadBytes(file);
        const ImageData image = DecodeImage(std::as_bytes(std::span(bytes)), "picture.png");
        EXPECT_EQ(image.width, 2u);
        EXPECT_EQ(image.height, 3u);
        // The loop below indexes both by the same i, so the sizes must agree first.
        ASSERT_EQ(image.pixels.size(), rgba.size());
        for (std::size_t i = 0; i < rgba.size(); i++) {
            EXPECT_EQ(std::to_integer<int>(image.pixels[i]), rgba[i]) << "byte " << i;
        }

        const auto entries = [&] {
            std::set<std::string> names;
            for (const auto& entry : fs::directory_iterator(scratch.path)) {
                names.insert(entry.path().filename().string());
            }
            return names;
        };
        const std::set<std::string> before = entries();
        // Two targets that cannot be written: one in a directory that does not exist, one that is
        // itself a directory.
        for (const fs::path& target : {scratch.path / "missing" / "picture.png", scratch.path}) {
            SCOPED_TRACE(target.string());
            try {
                WritePng(target, 2, 3, rgba);
                // Records the failure without leaving the test, so the second target is tried as
                // well.
                ADD_FAILURE() << "written";
            } catch (const std::runtime_error& error) {
                EXPECT_THAT(error.what(), StartsWith("Could not write \"" + target.string()));
            }
            // The listing has to be the same as before the attempt, so no partial or temporary
            // file may stay behind here.
            EXPECT_EQ(entries(), before);
        }
        // Eight bytes are two pixels where 2 × 3 needs 24 bytes; the mismatch must be refused
        // before a file appears.
        EXPECT_THROW(WritePng(scratch.path / "short.png", 2, 3, std::span(rgba).first(8)),
                     std::runtime_error);
        EXPECT_EQ(entries(), before);
    }
} // namespace
