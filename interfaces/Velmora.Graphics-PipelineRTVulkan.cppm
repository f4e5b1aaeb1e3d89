module;
export module Velmora.Graphics:PipelineRTVulkan;
