module;
export module Velmora.Graphics:ForwardDeclarations;
