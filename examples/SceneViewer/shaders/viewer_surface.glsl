// What the hit shaders read about the surface hit: the instance's surface record (where its
// mesh's lists lie), its material record, and the scene's textures and samplers, all reached
// through the frame slot's heaps. Included by the closest-hit and any-hit shaders, which
// declare `barycentrics` and the constant bufferStartElement first.

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Floats {
    float values[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Indices {
    uint values[];
};
// SurfaceRecord, one per instance, found by the instance's custom index.
struct Surface {
    uvec2 positions; // xyz per vertex
    uvec2 normals;   // xyz per vertex
    uvec2 indices;   // three per triangle
    uvec2 texCoords[2]; // uv per vertex, or 0
    uvec2 colors;       // rgba per vertex, or 0
    uint material;
    uint reserved[3];
};
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Surfaces {
    Surface surfaces[];
};
// MaterialRecord.
struct Material {
    vec4 baseColorFactor;
    vec3 emissiveFactor;
    float alphaCutoff;
    uint baseColorImage; // image descriptor, or ~0
    uint baseColorSampler;
    uint baseColorTexCoord;
    uint emissiveImage;
    uint emissiveSampler;
    uint emissiveTexCoord;
    uint alphaMask;
    uint doubleSided;
};
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Materials {
    Material materials[];
};
// Buffer element 2 of the slot: where the records lie.
layout(descriptor_heap, std140) uniform RecordsBlock {
    uvec2 surfaces;
    uvec2 materials;
} records[];
layout(descriptor_heap) uniform texture2D textures[];
layout(descriptor_heap) uniform sampler samplers[];

const uint noTexture = 0xFFFFFFFFu;

Surface SurfaceHit() {
    return Surfaces(records[uint(bufferStartElement) + 2].surfaces).surfaces[gl_InstanceCustomIndexEXT];
}

Material MaterialOf(Surface surface) {
    return Materials(records[uint(bufferStartElement) + 2].materials).materials[surface.material];
}

uvec3 TriangleHit(Surface surface) {
    Indices indices = Indices(surface.indices);
    const uint first = 3 * uint(gl_PrimitiveID);
    return uvec3(indices.values[first], indices.values[first + 1], indices.values[first + 2]);
}

vec3 Weights() {
    return vec3(1.0 - barycentrics.x - barycentrics.y, barycentrics.x, barycentrics.y);
}

vec3 Triple(Floats values, uint vertex) {
    return vec3(values.values[3 * vertex], values.values[3 * vertex + 1], values.values[3 * vertex + 2]);
}

vec2 Uv(uvec2 address, uint vertex) {
    Floats uvs = Floats(address);
    return vec2(uvs.values[2 * vertex], uvs.values[2 * vertex + 1]);
}

// The texture coordinates of set `set` at the three corners (zero where the mesh has none).
void CornerUvs(Surface surface, uint set, uvec3 corners, out vec2 uv0, out vec2 uv1, out vec2 uv2) {
    const uvec2 address = surface.texCoords[min(set, 1u)];
    if (address == uvec2(0)) {
        uv0 = uv1 = uv2 = vec2(0.0);
        return;
    }
    uv0 = Uv(address, corners.x);
    uv1 = Uv(address, corners.y);
    uv2 = Uv(address, corners.z);
}

vec4 VertexColour(Surface surface, uvec3 corners, vec3 weights) {
    if (surface.colors == uvec2(0)) {
        return vec4(1.0);
    }
    Floats colours = Floats(surface.colors);
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 3; ++k) {
        const uint v = corners[k];
        sum += weights[k] * vec4(colours.values[4 * v], colours.values[4 * v + 1],
                                 colours.values[4 * v + 2], colours.values[4 * v + 3]);
    }
    return sum;
}

// A texel of image descriptor `image` through sampler `samplerElement` at mip level `level`; the
// sRGB format decodes it to linear.
vec4 Sample(uint image, uint samplerElement, vec2 uv, float level) {
    return textureLod(sampler2D(textures[nonuniformEXT(image)], samplers[nonuniformEXT(samplerElement)]),
                      uv, level);
}
