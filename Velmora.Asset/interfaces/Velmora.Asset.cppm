export module Velmora.Asset;
export import :Texture;
export import :Material;
export import :Image;
export import :Model;
