module;
export module Velmora.Graphics:Mesh;
