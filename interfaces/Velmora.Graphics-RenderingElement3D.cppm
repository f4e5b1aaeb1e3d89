module;
export module Velmora.Graphics:RenderingElement3D;
