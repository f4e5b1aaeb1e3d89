#version 460
#extension GL_EXT_ray_tracing : require
#extension GL_EXT_descriptor_heap : require
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require

layout(constant_id = 0) const uint16_t bufferStartElement = uint16_t(0);

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Floats {
    float values[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Indices {
    uint values[];
};
// InstanceShading, one per instance, found by the instance's custom index.
struct Instance {
    vec4 colour;
    uvec2 normals;  // x, y, z per vertex
    uvec2 indices;  // three per triangle
};
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer InstanceRecords {
    Instance instances[];
};
// The frame's data, up to the address of the shading records (the rest is not read here).
layout(descriptor_heap, std140) uniform FrameBlock {
    vec4 position;
    vec4 right;
    vec4 up;
    vec4 forward;
    float tanHalfFieldOfView;
    float aspect;
    float seconds;
    float delta;
    uvec2 instanceShading;
} frames[];

struct Hit {
    vec3 albedo;
    float distance;
    vec3 normal;
};
layout(location = 0) rayPayloadInEXT Hit hit;
hitAttributeEXT vec2 barycentrics;

vec3 VertexNormal(Floats normals, uint vertex) {
    return vec3(normals.values[3 * vertex], normals.values[3 * vertex + 1],
                normals.values[3 * vertex + 2]);
}

// The vertex normals interpolated over the triangle, taken to world space with the inverse
// transpose of the instance's transform.
void main() {
    const Instance instance = InstanceRecords(frames[uint(bufferStartElement) + 1].instanceShading)
                                  .instances[gl_InstanceCustomIndexEXT];
    Floats normals = Floats(instance.normals);
    Indices indices = Indices(instance.indices);
    const uint first = 3 * uint(gl_PrimitiveID);
    const vec3 weights = vec3(1.0 - barycentrics.x - barycentrics.y, barycentrics.x, barycentrics.y);
    const vec3 normal = VertexNormal(normals, indices.values[first]) * weights.x +
                        VertexNormal(normals, indices.values[first + 1]) * weights.y +
                        VertexNormal(normals, indices.values[first + 2]) * weights.z;
    const vec3 world = normal * mat3(gl_WorldToObjectEXT);
    hit.albedo = instance.colour.rgb;
    hit.distance = gl_HitTEXT;
    hit.normal = dot(world, world) > 1.0e-20 ? normalize(world) : vec3(0.0, 1.0, 0.0);
}
