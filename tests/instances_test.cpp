// Many instances that move every frame: a thousand elements of one small triangle, their
// transforms changed before every frame and the frame slot's top-level structure built again
// (or updated) for 300 frames, traced offscreen on lavapipe with the validation layer. The
// global allocation functions count, so this test is an executable of its own.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/FrameAllocations.h"
#include "support/PixelChecks.h"
#include "support/vulkan_objects.h"
// Last: they import the module, and headers must come before imports.
#include "support/OffscreenScene.h"
#include "support/VulkanTestEnvironment.h"

using namespace Velmora;
using namespace VelmoraTest;

namespace {
    // 320 x 180 pixels show x within +-89 and y within +-50 scene units: the grid fills them,
    // each triangle about five pixels wide, and every frame traces a quarter as many rays as
    // twice the size would.
    constexpr std::uint32_t width = 320;
    constexpr std::uint32_t height = 180;
    constexpr int columns = 40;
    constexpr int rows = 25;
    constexpr float spacing = 4.0f;

    // A triangle 3 units wide whose centroid lies half a unit below its origin.
    const std::array<Vector<float, 3, 3>, 3> smallTriangle = {
        Vector<float, 3, 3>(-1.5f, -1.5f, 100.0f), Vector<float, 3, 3>(0.0f, 1.5f, 100.0f),
        Vector<float, 3, 3>(1.5f, -1.5f, 100.0f)};

    struct Placement {
        float x;
        float y;
    };

    // Grid cell i, moved by (dx, dy).
    Placement Cell(int i, float dx, float dy) {
        return {-78.0f + spacing * static_cast<float>(i % columns) + dx,
                -48.0f + spacing * static_cast<float>(i / columns) + dy};
    }

    void Place(RenderingElement3D& element, Placement p) {
        element.instance.transform.matrix[0][3] = p.x;
        element.instance.transform.matrix[1][3] = p.y;
    }

    // The scene with one command buffer that every frame records into again.
    class ManyInstances : public VulkanTest {
    protected:
        void SetUp() override {
            VulkanTest::SetUp();
            VulkanObjects::Watch();
            VulkanObjects::RecordBuilds(false);
            EnsureHeaps();
            // Both need the device, which the fixture's SetUp brings up.
            scene = std::make_unique<ScenePipeline>();
            target = std::make_unique<OffscreenTarget>(VK_FORMAT_R8G8B8A8_UNORM, width, height);
            SubmitAndWait([&](VkCommandBuffer cmd) {
                scene->Init(cmd);
                auto vertices = smallTriangle;
                std::uint32_t indices[] = {2, 1, 0};
                mesh.Build(vertices, indices, cmd);
            });
            elements.assign(columns * rows, RenderingElement3D{});
            for (int i = 0; i < columns * rows; ++i) {
                elements[i].instance = InstanceOf(mesh);
                Place(elements[i], Cell(i, 0, 0));
                RenderingElement3D::elements.push_back(&elements[i]);
            }
            SubmitAndWait([](VkCommandBuffer cmd) {
                for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
                    RenderingElement3D::BuildTLAS(cmd, slot);
                }
            });
            WriteSceneDescriptors(target->View());
            for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
                written[slot] = RenderingElement3D::tlases[slot].address;
            }
            VkCommandBufferAllocateInfo allocateInfo{};
            allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
            allocateInfo.commandPool = Device::commandPool;
            allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            allocateInfo.commandBufferCount = 1;
            Device::CheckVkResult(vkAllocateCommandBuffers(Device::device, &allocateInfo, &cmd));
            submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submitInfo.commandBufferCount = 1;
            submitInfo.pCommandBuffers = &cmd;
        }

        void TearDown() override {
            vkFreeCommandBuffers(Device::device, Device::commandPool, 1, &cmd);
            RenderingElement3D::elements.clear();
            VulkanObjects::RecordBuilds(true);
            VulkanTest::TearDown();
        }

        // Builds (or updates) the slot's structure from the registered elements, points the
        // slot's heap at it when its address changed, traces and waits for the pixels.
        void Frame(std::uint32_t slot, bool update) {
            VkCommandBufferBeginInfo begin{};
            begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            Device::CheckVkResult(vkBeginCommandBuffer(cmd, &begin));
            if (update) {
                RenderingElement3D::UpdateTLAS(cmd, slot);
            } else {
                RenderingElement3D::BuildTLAS(cmd, slot);
            }
            if (written[slot] != RenderingElement3D::tlases[slot].address) {
                RenderingElement3D::WriteStructureDescriptor(slot);
                written[slot] = RenderingElement3D::tlases[slot].address;
            }
            TraceFrame(cmd, scene->pipeline, *target, slot);
            Device::CheckVkResult(vkEndCommandBuffer(cmd));
            Device::CheckVkResult(vkQueueSubmit(Device::queue, 1, &submitInfo, VK_NULL_HANDLE));
            Device::CheckVkResult(vkQueueWaitIdle(Device::queue));
            target->pixels.FlushHost();
        }

        bool Hit(Placement p) const {
            // The centroid of the triangle placed at p.
            const auto [x, y] = PixelOf(width, height, p.x, p.y - 0.5f);
            return !Near(target->Rgba(x, y), missRgba, 2);
        }

        // Problems of the frame: instances where they are not placed, or seen where none is.
        std::string ProbeProblems(const std::vector<int>& cells, float dx, float dy,
                                  bool expectHit) const {
            std::string problems;
            for (int i : cells) {
                const Placement p = Cell(i, dx, dy);
                if (Hit(p) != expectHit) {
                    problems += (expectHit ? " no instance at cell " : " an instance at cell ") +
                                std::to_string(i);
                }
            }
            return problems;
        }

        std::unique_ptr<ScenePipeline> scene;
        Mesh mesh;
        std::vector<RenderingElement3D> elements;
        std::unique_ptr<OffscreenTarget> target;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        VkSubmitInfo submitInfo{};
        VkDeviceAddress written[frameCount] = {};
    };

    // Cells spread over the grid, the corners among them.
    const std::vector<int> probedCells = {
        0, columns - 1, 517, 333, 701, columns*(rows - 1), columns* rows - 1};

    class MovingInstances : public ManyInstances, public testing::WithParamInterface<bool> {};
} // namespace

TEST_P(MovingInstances, ThousandMovedEveryFrameFor300Frames) {
    const bool update = GetParam();
    LiveCounts steady{};
    std::size_t ownAllocations = 0;
    for (int frame = 0; frame < 300; ++frame) {
        const float dx = 0.5f * static_cast<float>(frame % 4);
        const float dy = -0.5f * static_cast<float>(frame % 3);
        // An update's first frame on each slot makes a structure that allows updates; from
        // then on nothing may grow.
        const bool counted = frame >= static_cast<int>(frameCount);
        if (frame == static_cast<int>(frameCount)) {
            steady = VulkanObjects::LiveAll();
            ownAllocations = FrameAllocations::Own();
        }
        if (counted) {
            FrameAllocations::Start();
        }
        for (std::size_t i = 0; i < elements.size(); ++i) {
            Place(elements[i], Cell(static_cast<int>(i), dx, dy));
        }
        Frame(static_cast<std::uint32_t>(frame) % frameCount, update);
        FrameAllocations::Stop();

        ASSERT_EQ(ProbeProblems(probedCells, dx, dy, true), "") << "frame " << frame;
        // Halfway between cells: nothing.
        ASSERT_EQ(ProbeProblems(probedCells, dx + spacing / 2, dy + spacing / 2, false), "")
            << "frame " << frame;
    }
    EXPECT_EQ(FrameAllocations::Own(), ownAllocations) << FrameAllocations::OwnTraces();
    EXPECT_EQ(VulkanObjects::LiveAll(), steady) << VulkanObjects::Summary();
}

INSTANTIATE_TEST_SUITE_P(BuildOrUpdate, MovingInstances, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Update" : "Build";
                         });

TEST_F(ManyInstances, ElementsAddedAndRemovedBetweenFrames) {
    Frame(0, false);
    ASSERT_EQ(ProbeProblems(probedCells, 0, 0, true), "");

    // Every seventh element leaves the scene.
    std::vector<int> removed, kept;
    for (int i = 0; i < columns * rows; ++i) {
        (i % 7 == 0 ? removed : kept).push_back(i);
    }
    std::erase_if(RenderingElement3D::elements,
                  [&](RenderingElement3D* e) { return (e - elements.data()) % 7 == 0; });
    for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
        Frame(slot, false);
        EXPECT_EQ(ProbeProblems(removed, 0, 0, false), "") << "slot " << slot;
        EXPECT_EQ(ProbeProblems(kept, 0, 0, true), "") << "slot " << slot;
    }

    // They come back, and 100 more go between the cells: more than the slots had room for.
    for (int i : removed) {
        RenderingElement3D::elements.push_back(&elements[i]);
    }
    std::vector<RenderingElement3D> between(100, elements[0]);
    std::vector<int> betweenCells;
    for (int k = 0; k < 100; ++k) {
        betweenCells.push_back(k * 9);
        Place(between[k], Cell(k * 9, spacing / 2, spacing / 2));
        RenderingElement3D::elements.push_back(&between[k]);
    }
    const VkAccelerationStructureKHR before = RenderingElement3D::tlases[1].accelerationStructure;
    for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
        Frame(slot, false);
        EXPECT_EQ(ProbeProblems(removed, 0, 0, true), "") << "slot " << slot;
        EXPECT_EQ(ProbeProblems(betweenCells, spacing / 2, spacing / 2, true), "")
            << "slot " << slot;
    }
    EXPECT_NE(RenderingElement3D::tlases[1].accelerationStructure, before);
    EXPECT_GE(RenderingElement3D::tlases[1].capacity, 1100u);
}

// Past its room a slot's structure grows by half as many again (1000, 1500, 2250), and while
// the count fits nothing is made again: the structure, its storage and the instance buffer
// stay, and so does the address the slot's descriptor points at.
TEST_F(ManyInstances, TheStructureGrowsByHalfPastItsRoomAndIsKeptWhileTheCountFits) {
    TlasWithBuffer& slot = RenderingElement3D::tlases[0];
    ASSERT_EQ(slot.capacity, 1000u);
    std::vector<RenderingElement3D> more(1250, elements[0]);
    struct Step {
        std::size_t count;
        std::uint32_t capacity;
        bool replaced;
    };
    const Step steps[] = {{1001, 1500, true}, {1200, 1500, false}, {1500, 1500, false},
                          {1501, 2250, true}, {2250, 2250, false}, {900, 2250, false},
                          {2250, 2250, false}};
    for (const Step& step : steps) {
        RenderingElement3D::elements.clear();
        for (std::size_t i = 0; i < step.count; ++i) {
            RenderingElement3D::elements.push_back(
                i < elements.size() ? &elements[i] : &more[i - elements.size()]);
        }
        const std::int64_t structures = VulkanObjects::Made(VulkanObject::AccelerationStructure);
        const std::int64_t buffers = VulkanObjects::Made(VulkanObject::Buffer);
        const VkDeviceAddress address = slot.address;
        SubmitAndWait([](VkCommandBuffer cmd) { RenderingElement3D::BuildTLAS(cmd, 0); });
        EXPECT_EQ(slot.capacity, step.capacity) << step.count << " instances";
        EXPECT_EQ(slot.builtCount, step.count) << step.count << " instances";
        EXPECT_EQ(VulkanObjects::Made(VulkanObject::AccelerationStructure) - structures,
                  step.replaced ? 1 : 0)
            << step.count << " instances";
        if (step.replaced) {
            // Its storage and instance buffers, and the build scratch when it grew.
            EXPECT_GE(VulkanObjects::Made(VulkanObject::Buffer) - buffers, 2)
                << step.count << " instances";
        } else {
            EXPECT_EQ(VulkanObjects::Made(VulkanObject::Buffer), buffers)
                << step.count << " instances";
            EXPECT_EQ(slot.address, address) << step.count << " instances";
        }
    }
}
