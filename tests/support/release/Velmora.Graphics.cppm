// The transition partition alone as a module of its own, so that it can be built apart from
// the rest of the framework with other compile definitions (see tests/transition.cmake).
export module Velmora.Graphics;
export import :VulkanTransition;
