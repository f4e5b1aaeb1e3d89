module;
export module Velmora.Graphics:ShaderVulkan;
