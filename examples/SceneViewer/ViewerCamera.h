// The viewer's camera as the framework's: what the orbit controls give, for the frame data.
// Include it after every other header: it imports Velmora.Graphics.
#pragma once

#include "OrbitCamera.h"
import Velmora.Graphics;

namespace SceneViewer {
    // Where the orbit camera is, looking at its target with the world's +y up in the image.
    Velmora::Camera ViewOf(const OrbitCamera& camera);
} // namespace SceneViewer
