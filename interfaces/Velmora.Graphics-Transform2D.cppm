module;
export module Velmora.Graphics:Transform2D;
