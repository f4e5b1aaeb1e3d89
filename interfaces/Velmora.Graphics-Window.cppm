module;
export module Velmora.Graphics:Window;
