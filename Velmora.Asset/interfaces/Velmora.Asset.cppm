export module Velmora.Asset;
export import :Texture;
