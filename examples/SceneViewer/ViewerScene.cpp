/*
 * Builds the device side of a scene in dependency order. The material table comes first because
 * its sampler count helps size the descriptor heaps, whose layout the shaders are specialised
 * with. Meshes are then built together, images uploaded, and one surface record and one structure
 * element made per instance, with the work recorded into the caller's command buffer. Descriptors
 * are written in a separate step, after that work has completed on the device.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <vulkan/vulkan.h>
#include "ViewerScene.h"

using namespace Velmora;

namespace SceneViewer {
    namespace {
        // Buffer descriptors of a resource heap, from its buffer start on.
        enum HeapSlot : std::uint16_t { SceneSlot = 0, FrameSlot = 1, RecordsSlot = 2 };
        // Must equal the number of `HeapSlot` values, as it is the buffer count the heaps are
        // sized for.
        constexpr std::uint16_t bufferSlots = 3;

        // Throws where a plain cast would wrap: 65535 passes, but 65536 would become 0 and ask for
        // an empty heap.
        std::uint16_t Narrow16(std::size_t count, const char* what) {
            if (count > UINT16_MAX) {
                throw std::runtime_error(std::string("SceneViewer: more ") + what +
                                         " than a descriptor heap holds (" + std::to_string(count) +
                                         ")");
            }
            return static_cast<std::uint16_t>(count);
        }

        // Heaps with room for the scene; the heaps live as long as the process, so existing
        // ones with room enough are kept. The shaders are then specialised with their layout:
        // those of `kept` already are when it has not changed.
        std::unique_ptr<ViewerTracing> ReserveHeaps(DescriptorHeapVulkan& heap,
                                                    const HeapNeeds& needs, VkCommandBuffer cmd,
                                                    const std::filesystem::path& shaderDirectory,
                                                    std::unique_ptr<ViewerTracing> kept) {
            if (!HeapsHold(needs)) {
                heap.Initialize(needs.images, needs.buffers, needs.samplers);
            }
            // Has to follow the heap set-up above, which can move the start of the buffer
            // descriptors. Shaders specialised with the old start would read the wrong elements,
            // so on a mismatch `kept` is dropped and the pipeline is made anew.
            if (kept && kept->bufferStartElement == DescriptorHeapVulkan::bufferStartElement) {
                return kept;
            }
            return std::make_unique<ViewerTracing>(cmd, shaderDirectory);
        }

        VkTransformMatrixKHR ToVulkan(const std::array<float, 12>& transform) {
            VkTransformMatrixKHR matrix{};
            std::memcpy(matrix.matrix, transform.data(), sizeof matrix.matrix);
            return matrix;
        }

        // Creates a host-visible buffer and fills it with the records. Vulkan allows no buffer of
        // size zero, so an empty list still gets room for one record, and the copy then moves 0
        // bytes.
        template <typename T>
        void CreateRecords(VulkanBuffer<T, true, true>& buffer, const std::vector<T>& records,
                           VkBufferUsageFlags usage) {
            buffer.Create(usage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                          static_cast<std::uint32_t>(std::max<std::size_t>(records.size(), 1)));
            std::memcpy(buffer.value, records.data(), records.size() * sizeof(T));
            // Host-visible memory need not be coherent, so the written records are flushed for the
            // device to see them.
            buffer.FlushDevice();
        }

        // Checks against the table's count and not the scene's: a scene without materials still
        // has one record, so its meshes may name material 0.
        std::uint32_t MaterialOf(const SceneDescription& scene, std::size_t mesh,
                                 std::size_t materialCount) {
            const std::uint32_t material = scene.meshes[mesh].material;
            if (material >= materialCount) {
                throw std::runtime_error("SceneViewer: mesh " + std::to_string(mesh) +
                                         " names material " + std::to_string(material) + " of " +
                                         std::to_string(materialCount));
            }
            return material;
        }
    } // namespace

    // The added image is the output image in element 0: a scene with 4 images needs 5.
    HeapNeeds HeapNeedsOf(std::size_t sceneImages, std::size_t samplers) {
        return {Narrow16(sceneImages + 1, "images"), bufferSlots, Narrow16(samplers, "samplers")};
    }

    // Existence is tested before the counts are compared. Each of the three counts must suffice on
    // its own; spare room in one does not make up for another.
    bool HeapsHold(const HeapNeeds& needs) {
        return DescriptorHeapVulkan::HeapsExist() &&
               DescriptorHeapVulkan::imageCount >= needs.images &&
               DescriptorHeapVulkan::bufferCount >= needs.buffers &&
               DescriptorHeapVulkan::samplerCount >= needs.samplers;
    }

    // Builds the whole material table just to count its distinct samplers, so it throws for the
    // same bad texture references as the scene's constructor does.
    HeapNeeds SceneHeapNeeds(const SceneDescription& scene) {
        const MaterialTable materials = BuildMaterialTable(scene.materials, scene.images.size());
        return HeapNeedsOf(scene.images.size(), materials.samplers.states.size());
    }

    // The start element is stored so that `ReserveHeaps` can later tell whether these shaders
    // still fit the heaps. `heapSlot` points at that member, so it must be set before the shaders
    // are created. The two miss shaders take no specialisation. The pipeline picks shaders by
    // position, so reordering the list means changing the indices below.
    ViewerTracing::ViewerTracing(VkCommandBuffer cmd, const std::filesystem::path& shaderDirectory)
        : bufferStartElement(DescriptorHeapVulkan::bufferStartElement),
          heapSlot{1, &heapSlotEntry, 2, &bufferStartElement},
          shaders{VulkanShader(shaderDirectory / "viewer_raygen.spv", "main",
                               VK_SHADER_STAGE_RAYGEN_BIT_KHR, &heapSlot),
                  VulkanShader(shaderDirectory / "viewer_sky.spv", "main",
                               VK_SHADER_STAGE_MISS_BIT_KHR, nullptr),
                  VulkanShader(shaderDirectory / "viewer_shadow.spv", "main",
                               VK_SHADER_STAGE_MISS_BIT_KHR, nullptr),
                  VulkanShader(shaderDirectory / "viewer_closesthit.spv", "main",
                               VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR, &heapSlot),
                  VulkanShader(shaderDirectory / "viewer_alphatest.spv", "main",
                               VK_SHADER_STAGE_ANY_HIT_BIT_KHR, &heapSlot)} {
        // Miss 0 draws the sky for primary rays, miss 1 marks a shadow ray as unblocked. The
        // any-hit shader runs only for geometry built without the opaque flag.
        pipeline.Init(cmd, {.raygen = {&shaders[0]},
                            .miss = {&shaders[1], &shaders[2]},
                            .hitGroups = {{.closestHit = &shaders[3], .anyHit = &shaders[4]}}});
    }

    // `materials` must be initialised before `tracing`, whose heap needs read it, and `tracing`
    // before `pipeline`, which comes from it. Bad texture references therefore throw before any
    // heap is touched.
    ViewerScene::ViewerScene(VkCommandBuffer cmd, const SceneDescription& scene,
                             const std::filesystem::path& shaderDirectory, const BuildSteps& steps,
                             std::unique_ptr<ViewerTracing> kept)
        : scene(scene), materials(BuildMaterialTable(scene.materials, scene.images.size())),
          tracing(ReserveHeaps(descriptorHeap,
                               HeapNeedsOf(scene.images.size(), materials.samplers.states.size()),
                               cmd, shaderDirectory, std::move(kept))),
          pipeline(tracing->pipeline) {
        if (steps) {
            steps("building structures");
        }
        static_assert(sizeof(Vector<float, 3, 3>) == 3 * sizeof(float));
        // Every mesh's structure in one build, with the vertex lists the hit shaders read by
        // address (normals made from its triangles where the file has none).
        std::vector<Mesh*> built;
        std::vector<MeshGeometry> geometries;
        for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
            const MeshData& data = scene.meshes[m];
            // `built` holds plain pointers; they stay valid while `meshes` grows because each mesh
            // is allocated on its own.
            built.push_back(meshes.emplace_back(std::make_unique<Mesh>()).get());
            // A bad material index throws here, before the mesh build is recorded, and before the
            // index is used on `alphaTested` below.
            const std::uint32_t material = MaterialOf(scene, m, materials.records.size());
            geometries.push_back({data.positions,
                                  data.indices,
                                  data.normals,
                                  {data.texCoords[0], data.texCoords[1]},
                                  data.colors,
                                  !materials.alphaTested[material]});
        }
        // The two lists run in parallel, entry m of each being mesh m. Buffer and structure
        // addresses are read from the meshes only after this call.
        Mesh::BuildTogether(built, geometries, cmd, structureBuildFlags);

        // Kept in scene order, so that image k lands in the element its material records name.
        for (const ImageData& image : scene.images) {
            images.emplace_back(std::make_unique<SampledImage>())->Upload(image, cmd);
        }

        std::vector<SurfaceRecord> surfaces;
        frameData.Create(static_cast<std::uint32_t>(scene.instances.size()));
        frameData.lighting = viewerLighting;
        for (std::uint32_t i = 0; i < scene.instances.size(); i++) {
            const SceneInstance& instance = scene.instances[i];
            const Mesh& mesh = *meshes[instance.mesh];
            const InstanceShading shading{
                {instance.colour[0], instance.colour[1], instance.colour[2], 1.0f},
                mesh.normalBuffer.address,
                mesh.indexBuffer.address};
            // Each slot has its own frame data, so the shading is written to all of them. It does
            // not depend on time, and `Frame` need not repeat it.
            for (std::uint32_t slot = 0; slot < frames; slot++) {
                frameData.WriteShading(slot, i, shading);
            }
            surfaces.push_back({mesh.vertexBuffer.address,
                                mesh.normalBuffer.address,
                                mesh.indexBuffer.address,
                                {mesh.texCoordBuffers[0].address, mesh.texCoordBuffers[1].address},
                                mesh.colorBuffer.address,
                                MaterialOf(scene, instance.mesh, materials.records.size()),
                                {}});
            auto& element = elements.emplace_back(std::make_unique<RenderingElement3D>());
            element->instance.transform = ToVulkan(PlacedTransform(scene, instance, 0.0));
            // The instance's position in `surfaces` and in the shading data, so the three must be
            // filled in the same order. Vulkan gives this field 24 bits, so indices up to 16777215
            // fit.
            element->instance.instanceCustomIndex = i;
            // All bits set: a ray with any non-zero cull mask can hit the instance.
            element->instance.mask = 0xFF;
            // There is one hit group, shared by all instances, so none needs an offset.
            element->instance.instanceShaderBindingTableRecordOffset = 0;
            // Cut-out geometry takes its flags from the geometry, so its any-hit shader runs.
            element->instance.flags = mesh.opaque ? VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR : 0;
            element->instance.accelerationStructureReference = mesh.blasAddr;
            // The registry gets a plain pointer; `elements` keeps ownership.
            RenderingElement3D::elements.push_back(element.get());
        }
        CreateRecords(surfaceBuffer, surfaces, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        CreateRecords(materialBuffer, materials.records, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        // Made last of the three because it stores the addresses of the other two.
        CreateRecords(recordsBuffer,
                      std::vector<SceneRecords>{{surfaceBuffer.address, materialBuffer.address}},
                      VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
        // One structure per slot, placed at time 0, so that a later frame can rebuild its own
        // while other slots are still being drawn.
        for (std::uint32_t i = 0; i < frames; i++) {
            RenderingElement3D::BuildTLAS(cmd, i, structureBuildFlags);
        }
    }

    ViewerScene::~ViewerScene() {
        // The elements leave the registry as they go; the images wait for the queue.
        elements.clear();
    }

    // Call only after the start-up commands have completed: the uploads recorded there read from
    // the staging memory released here. Every slot gets a full set of descriptors, of which only
    // the structure and the frame data differ between slots.
    void ViewerScene::WriteSceneDescriptors() {
        for (const auto& image : images) {
            image->ReleaseStaging();
        }
        DescriptorWrites writes;
        for (std::uint32_t i = 0; i < frames; i++) {
            writes.AccelerationStructure(i, SceneSlot, RenderingElement3D::tlases[i].address);
            writes.UniformBuffer(i, FrameSlot, frameData.frames[i].address, sizeof(FrameData));
            writes.UniformBuffer(i, RecordsSlot, recordsBuffer.address, sizeof(SceneRecords));
            for (std::uint32_t k = 0; k < images.size(); ++k) {
                // Element 0 is left to the output image, so image 0 goes to element 1, matching
                // the shift made when the material records were built.
                writes.SampledImage(i, 1 + k, images[k]->View());
            }
            for (std::uint32_t k = 0; k < materials.samplers.states.size(); ++k) {
                // Sampler k of the table goes to element k without a shift, as nothing else is
                // written to the sampler heap here.
                writes.Sampler(i, k, SamplerInfo(materials.samplers.states[k]));
            }
        }
        writes.Write();
    }
} // namespace SceneViewer
