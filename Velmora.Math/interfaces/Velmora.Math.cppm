export module Velmora.Math;
export import :Vector;
