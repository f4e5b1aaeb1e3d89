#version 460
#extension GL_EXT_ray_tracing : require
#extension GL_EXT_descriptor_heap : require
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_buffer_reference : require

layout(constant_id = 0) const uint16_t bufferStartElement = uint16_t(0);

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Floats {
    float values[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Indices {
    uint values[];
};
// One per instance, found by the instance's custom index.
struct Instance {
    Floats normals;  // x, y, z per vertex
    Indices indices; // three per triangle
    vec4 colour;
};
layout(descriptor_heap, std430) readonly buffer InstanceBlock {
    Instance instances[];
} instanceTables[];

struct Hit {
    vec3 albedo;
    float distance;
    vec3 normal;
};
layout(location = 0) rayPayloadInEXT Hit hit;
hitAttributeEXT vec2 barycentrics;

vec3 VertexNormal(Instance instance, uint vertex) {
    return vec3(instance.normals.values[3 * vertex], instance.normals.values[3 * vertex + 1],
                instance.normals.values[3 * vertex + 2]);
}

// The vertex normals interpolated over the triangle, taken to world space with the inverse
// transpose of the instance's transform.
void main() {
    Instance instance = instanceTables[uint(bufferStartElement) + 2].instances[gl_InstanceCustomIndexEXT];
    const uint first = 3 * uint(gl_PrimitiveID);
    const vec3 weights = vec3(1.0 - barycentrics.x - barycentrics.y, barycentrics.x, barycentrics.y);
    const vec3 normal = VertexNormal(instance, instance.indices.values[first]) * weights.x +
                        VertexNormal(instance, instance.indices.values[first + 1]) * weights.y +
                        VertexNormal(instance, instance.indices.values[first + 2]) * weights.z;
    const vec3 world = normal * mat3(gl_WorldToObjectEXT);
    hit.albedo = instance.colour.rgb;
    hit.distance = gl_HitTEXT;
    hit.normal = dot(world, world) > 1.0e-20 ? normalize(world) : vec3(0.0, 1.0, 0.0);
}
