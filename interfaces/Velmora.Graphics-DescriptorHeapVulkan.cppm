module;
export module Velmora.Graphics:DescriptorHeapVulkan;
