#version 460
#extension GL_EXT_ray_tracing : require
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require

// Shades a hit by its instance's record: the record's colour, lit from the camera by the
// surface normal interpolated from the mesh's normals (flat colour when it has none).
struct Shading {
    vec4 colour;
    uvec2 normals;
    uvec2 indices;
};
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer ShadingRecords {
    Shading records[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Normals {
    float v[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Indices {
    uint i[];
};

struct Payload {
    vec3 colour;
    uvec2 instanceShading;
};
layout(location = 0) rayPayloadInEXT Payload payload;
hitAttributeEXT vec2 barycentrics;

vec3 Normal(Normals normals, uint vertex) {
    return vec3(normals.v[3 * vertex], normals.v[3 * vertex + 1], normals.v[3 * vertex + 2]);
}

void main() {
    const Shading shading = ShadingRecords(payload.instanceShading).records[gl_InstanceCustomIndexEXT];
    if (shading.normals == uvec2(0)) {
        payload.colour = shading.colour.rgb;
        return;
    }
    Indices indices = Indices(shading.indices);
    Normals normals = Normals(shading.normals);
    const uint first = 3 * gl_PrimitiveID;
    const vec3 weights = vec3(1.0 - barycentrics.x - barycentrics.y, barycentrics);
    const vec3 local = weights.x * Normal(normals, indices.i[first]) +
                       weights.y * Normal(normals, indices.i[first + 1]) +
                       weights.z * Normal(normals, indices.i[first + 2]);
    const vec3 world = normalize(mat3(gl_ObjectToWorldEXT) * local);
    const float light = abs(dot(world, normalize(gl_WorldRayDirectionEXT)));
    payload.colour = shading.colour.rgb * (0.2 + 0.8 * light);
}
