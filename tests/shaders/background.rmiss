#version 460
#extension GL_EXT_ray_tracing : require

struct Payload {
    vec3 colour;
    uvec2 instanceShading;
};
layout(location = 0) rayPayloadInEXT Payload payload;

void main() {
    payload.colour = vec3(0.1, 0.2, 0.4);
}
