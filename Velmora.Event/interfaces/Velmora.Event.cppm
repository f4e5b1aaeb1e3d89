module;
export module Velmora.Event;
