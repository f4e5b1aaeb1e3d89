#version 460
#extension GL_EXT_ray_tracing : require
#extension GL_EXT_descriptor_heap : require
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require

// Shades a hit by its instance's record and the frame's light: the record's colour times the
// ambient term plus the light's colour by the cosine between the interpolated normal (turned
// towards the viewer) and the direction towards the light. No shadows.
layout(constant_id = 0) const uint16_t bufferStartElement = uint16_t(0);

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
    uvec2 reserved;
    vec4 towardsLight;
    vec4 lightColour;
    vec4 ambient;
} frames[];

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
    const uint frame = uint(bufferStartElement) + 1u;
    const Shading shading =
        ShadingRecords(frames[frame].instanceShading).records[gl_InstanceCustomIndexEXT];
    Indices indices = Indices(shading.indices);
    Normals normals = Normals(shading.normals);
    const uint first = 3 * gl_PrimitiveID;
    const vec3 weights = vec3(1.0 - barycentrics.x - barycentrics.y, barycentrics);
    const vec3 local = weights.x * Normal(normals, indices.i[first]) +
                       weights.y * Normal(normals, indices.i[first + 1]) +
                       weights.z * Normal(normals, indices.i[first + 2]);
    vec3 world = normalize(local * mat3(gl_WorldToObjectEXT));
    if (dot(world, gl_WorldRayDirectionEXT) > 0.0) {
        world = -world;
    }
    const float diffuse = max(dot(world, frames[frame].towardsLight.xyz), 0.0);
    payload.colour = shading.colour.rgb *
                     (frames[frame].ambient.rgb + frames[frame].lightColour.rgb * diffuse);
}
