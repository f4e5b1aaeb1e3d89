export module Velmora.Asset;
export import :Texture;
export import :Model;
