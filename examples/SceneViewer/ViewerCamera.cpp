/*
 * Passes the orbit camera's computed position, its target and its vertical field of view on to the
 * framework's look-at camera.
 */
#include "ViewerCamera.h"

namespace SceneViewer {
    Velmora::Camera ViewOf(const OrbitCamera& camera) {
        const Vec3 at = Position(camera);
        return Velmora::Camera::LookingAt({at[0], at[1], at[2]},
                                          {camera.target[0], camera.target[1], camera.target[2]},
                                          {0.0f, 1.0f, 0.0f}, camera.verticalFov);
    }
} // namespace SceneViewer
