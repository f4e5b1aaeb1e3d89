module;
export module Velmora.Graphics:Rendertarget;
