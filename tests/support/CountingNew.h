// Replaces the global allocation functions of a test executable: add support/CountingNew.cpp
// to its sources and define NoteAllocation, which every operator new calls first. The
// replacement affects the whole executable, so such a test is kept in one of its own.
#pragma once

namespace VelmoraTest {
    void NoteAllocation();
}
