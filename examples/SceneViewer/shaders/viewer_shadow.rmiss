#version 460
#extension GL_EXT_ray_tracing : require

layout(location = 1) rayPayloadInEXT float lit;

// A shadow ray that meets nothing: the point it left sees the light.
void main() {
    lit = 1.0;
}
