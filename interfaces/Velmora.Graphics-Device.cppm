module;
export module Velmora.Graphics:Device;
