#version 460
#extension GL_EXT_ray_tracing : require
#extension GL_EXT_descriptor_heap : require
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

layout(constant_id = 0) const uint16_t bufferStartElement = uint16_t(0);
hitAttributeEXT vec2 barycentrics;

#include "viewer_surface.glsl"

layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer InstanceRecords {
    vec4 colour[]; // InstanceShading is 32 bytes: colour, then two addresses
};
// The frame's data, up to the address of the instances' shading records.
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
    vec3 emission;
};
layout(location = 0) rayPayloadInEXT Hit hit;

vec3 World(vec3 point) {
    return gl_ObjectToWorldEXT * vec4(point, 1.0);
}

// The mip level of a texture of `size` texels over the triangle hit, from the footprint of
// the primary ray's cone (one pixel wide, from the camera): the texels per world unit of the
// triangle times the cone's width there, widened by the slant at which the ray meets it.
float ConeLevel(vec2 size, vec2 uv0, vec2 uv1, vec2 uv2, vec3 edge1, vec3 edge2, float slant) {
    const vec2 a = uv1 - uv0, b = uv2 - uv0;
    const float texelArea = abs(a.x * b.y - a.y * b.x) * size.x * size.y;
    const float worldArea = length(cross(edge1, edge2));
    if (texelArea <= 0.0 || worldArea <= 0.0) {
        return 0.0;
    }
    const float tanHalf = frames[uint(bufferStartElement) + 1].tanHalfFieldOfView;
    const float coneWidth = gl_HitTEXT * 2.0 * tanHalf / float(gl_LaunchSizeEXT.y);
    return 0.5 * log2(texelArea / worldArea) + log2(coneWidth / max(slant, 1.0e-3));
}

vec4 Texel(uint image, uint samplerElement, Surface surface, uint set, uvec3 corners, vec3 weights,
           vec3 edge1, vec3 edge2, float slant) {
    vec2 uv0, uv1, uv2;
    CornerUvs(surface, set, corners, uv0, uv1, uv2);
    const vec2 uv = uv0 * weights.x + uv1 * weights.y + uv2 * weights.z;
    const vec2 size = vec2(textureSize(textures[nonuniformEXT(image)], 0));
    return Sample(image, samplerElement, uv, ConeLevel(size, uv0, uv1, uv2, edge1, edge2, slant));
}

// The surface's base colour (instance tint x material factor x texture x vertex colour), its
// emission, and its vertex normal in world space facing the side the ray came from.
void main() {
    const Surface surface = SurfaceHit();
    const Material material = MaterialOf(surface);
    const uvec3 corners = TriangleHit(surface);
    const vec3 weights = Weights();

    Floats positions = Floats(surface.positions);
    const vec3 p0 = World(Triple(positions, corners.x));
    const vec3 edge1 = World(Triple(positions, corners.y)) - p0;
    const vec3 edge2 = World(Triple(positions, corners.z)) - p0;
    const vec3 direction = normalize(gl_WorldRayDirectionEXT);
    const vec3 faceNormal = cross(edge1, edge2);
    const float facing = dot(faceNormal, direction);
    const float slant = abs(facing) / max(length(faceNormal), 1.0e-30);

    const vec4 tint = InstanceRecords(frames[uint(bufferStartElement) + 1].instanceShading)
                          .colour[2 * gl_InstanceCustomIndexEXT];
    vec4 base = tint * material.baseColorFactor * VertexColour(surface, corners, weights);
    if (material.baseColorImage != noTexture) {
        base *= Texel(material.baseColorImage, material.baseColorSampler, surface,
                      material.baseColorTexCoord, corners, weights, edge1, edge2, slant);
    }
    vec3 emission = material.emissiveFactor;
    if (material.emissiveImage != noTexture) {
        emission *= Texel(material.emissiveImage, material.emissiveSampler, surface,
                          material.emissiveTexCoord, corners, weights, edge1, edge2, slant).rgb;
    }

    Floats normals = Floats(surface.normals);
    const vec3 normal = Triple(normals, corners.x) * weights.x +
                        Triple(normals, corners.y) * weights.y +
                        Triple(normals, corners.z) * weights.z;
    const vec3 world = normal * mat3(gl_WorldToObjectEXT);
    vec3 shading = dot(world, world) > 1.0e-20 ? normalize(world) : vec3(0.0, 1.0, 0.0);
    if (material.doubleSided != 0u) {
        // A back face (by the triangle's winding) is shaded as the front seen from behind.
        if (facing > 0.0) {
            shading = -shading;
        }
    } else if (dot(shading, direction) > 0.0) {
        // Single-sided surfaces are lit on the side the viewer sees too, as before materials:
        // many files without the flag are not wound consistently.
        shading = -shading;
    }
    hit.albedo = base.rgb;
    hit.distance = gl_HitTEXT;
    hit.normal = shading;
    hit.emission = emission;
}
