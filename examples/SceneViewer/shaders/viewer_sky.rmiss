#version 460
#extension GL_EXT_ray_tracing : require

struct Hit {
    vec3 albedo;
    float distance;
    vec3 normal;
    vec3 emission;
};
layout(location = 0) rayPayloadInEXT Hit hit;

// The sky: pale at the horizon, deeper blue overhead.
void main() {
    const float up = clamp(normalize(gl_WorldRayDirectionEXT).y, 0.0, 1.0);
    hit.albedo = mix(vec3(0.7, 0.8, 0.95), vec3(0.2, 0.4, 0.8), up);
    hit.distance = -1.0;
    hit.normal = vec3(0.0);
    hit.emission = vec3(0.0);
}
