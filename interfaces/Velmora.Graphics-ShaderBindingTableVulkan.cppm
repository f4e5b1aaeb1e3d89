module;
export module Velmora.Graphics:ShaderBindingTableVulkan;
