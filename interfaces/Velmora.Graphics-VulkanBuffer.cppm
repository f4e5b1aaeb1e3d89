module;
export module Velmora.Graphics:VulkanBuffer;
