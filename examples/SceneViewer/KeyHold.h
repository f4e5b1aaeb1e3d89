// How long a key was held between two frames: a press and release between two frames counts
// for as long as the key was down, however slow the frames, and a key held through frames
// counts the time up to each frame. The compositor's time stamps tell how long the key was
// down even when both events are read together after a slow frame; where they say nothing
// (virtual keyboards such as wtype's stamp every event 0) or cannot be right (longer than from
// the frame before the press was received to the release), the times the events were received
// do. Plain state, free of any window.
#pragma once

#include <chrono>
#include <cstdint>

namespace SceneViewer {
    class KeyHold {
    public:
        using Clock = std::chrono::steady_clock;

        // A press stamped `eventTime` by the compositor (milliseconds of its own base),
        // received `at`.
        void Press(std::uint32_t eventTime, Clock::time_point at);
        // A release stamped `eventTime`, received `at`. A release without a press (a key
        // already down when the window got the keyboard) counts nothing.
        void Release(std::uint32_t eventTime, Clock::time_point at);
        // The seconds held since the last call, up to `now` for a key still down. Called at
        // the start of each frame, before which the events that come later were not read.
        double Take(Clock::time_point now);
        bool Down() const { return down; }

    private:
        bool down = false;
        std::uint32_t pressTime = 0;
        Clock::time_point pressedAt{};
        Clock::time_point lastTake{};
        Clock::time_point takeBeforePress{}; // no press is older, but for the read before it
        // Of the press under way: the seconds already taken. The time since a press
        // is measured on this program's clock from when the press was received, which is at
        // most the time since it happened: a press that waited in the socket behind a slow
        // frame is made up for at its release, never counted twice.
        double taken = 0.0;
        double untaken = 0.0; // of presses already released
    };
} // namespace SceneViewer
