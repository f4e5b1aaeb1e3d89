module;
export module Velmora.Graphics:VulkanTransition;
