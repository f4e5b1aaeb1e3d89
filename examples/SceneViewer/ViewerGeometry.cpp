/*
 * Builds each shape as an indexed triangle list in flat arrays, three floats to a position and
 * three to a normal, appended together so that one index serves both. A shape starts as an empty
 * named mesh and then gets its vertices and indices. Flat faces have four corners of their own,
 * while neighbouring triangles on the sphere share vertices and so shade smoothly.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include <numbers>
#include "ViewerGeometry.h"

namespace SceneViewer {
    namespace {
        using Point = std::array<float, 3>;

        Velmora::MeshData Named(const char* name) {
            Velmora::MeshData mesh;
            mesh.name = name;
            mesh.transform = identityTransform;
            return mesh;
        }

        void AddVertex(Velmora::MeshData& mesh, Point position, Point normal) {
            mesh.positions.insert(mesh.positions.end(), position.begin(), position.end());
            mesh.normals.insert(mesh.normals.end(), normal.begin(), normal.end());
        }

        // Two triangles over four vertices added last, counter-clockwise seen from outside.
        void AddQuad(Velmora::MeshData& mesh, Point a, Point b, Point c, Point d, Point normal) {
            // Read before the corners go in, and divided by three because positions holds single
            // floats: with 24 floats there, the new indices are 8, 9, 10 and 8, 10, 11.
            const auto first = static_cast<std::uint32_t>(mesh.positions.size() / 3);
            for (const Point& corner : {a, b, c, d}) {
                AddVertex(mesh, corner, normal);
            }
            for (const std::uint32_t index : {0u, 1u, 2u, 0u, 2u, 3u}) {
                mesh.indices.push_back(first + index);
            }
        }
    } // namespace

    Velmora::MeshData GroundPlane(float size) {
        Velmora::MeshData mesh = Named("ground");
        const float h = size * 0.5f;
        AddQuad(mesh, {-h, 0, h}, {h, 0, h}, {h, 0, -h}, {-h, 0, -h}, {0, 1, 0});
        return mesh;
    }

    Velmora::MeshData Box(std::array<float, 3> half) {
        Velmora::MeshData mesh = Named("box");
        const float x = half[0], y = half[1], z = half[2];
        // The eight corners become 24 vertices, since a corner needs a different normal on each of
        // the three faces it joins.
        AddQuad(mesh, {-x, -y, z}, {x, -y, z}, {x, y, z}, {-x, y, z}, {0, 0, 1});
        AddQuad(mesh, {x, -y, -z}, {-x, -y, -z}, {-x, y, -z}, {x, y, -z}, {0, 0, -1});
        AddQuad(mesh, {x, -y, z}, {x, -y, -z}, {x, y, -z}, {x, y, z}, {1, 0, 0});
        AddQuad(mesh, {-x, -y, -z}, {-x, -y, z}, {-x, y, z}, {-x, y, -z}, {-1, 0, 0});
        AddQuad(mesh, {-x, y, z}, {x, y, z}, {x, y, -z}, {-x, y, -z}, {0, 1, 0});
        AddQuad(mesh, {-x, -y, -z}, {x, -y, -z}, {x, -y, z}, {-x, -y, z}, {0, -1, 0});
        return mesh;
    }

    Velmora::MeshData Triangle(float height) {
        Velmora::MeshData mesh = Named("triangle");
        // The base is 1.2 times the height: a height of 2 spans -1.2 to 1.2.
        const float half = height * 0.6f;
        AddVertex(mesh, {-half, 0, 0}, {0, 0, 1});
        AddVertex(mesh, {half, 0, 0}, {0, 0, 1});
        AddVertex(mesh, {0, height, 0}, {0, 0, 1});
        mesh.indices = {0, 1, 2};
        return mesh;
    }

    Velmora::MeshData Sphere(float radius, std::uint32_t rings, std::uint32_t segments) {
        Velmora::MeshData mesh = Named("sphere");
        for (std::uint32_t ring = 0; ring <= rings; ring++) {
            const double polar = std::numbers::pi * ring / rings;
            // The last column repeats the first one's place after a full turn, so the index loop
            // can step to a + 1 without wrapping round.
            for (std::uint32_t segment = 0; segment <= segments; segment++) {
                const double azimuth = 2.0 * std::numbers::pi * segment / segments;
                // A unit vector from the centre, so scaling it by the radius gives the position.
                const Point normal{static_cast<float>(std::sin(polar) * std::sin(azimuth)),
                                   static_cast<float>(std::cos(polar)),
                                   static_cast<float>(std::sin(polar) * std::cos(azimuth))};
                AddVertex(mesh, {normal[0] * radius, normal[1] * radius, normal[2] * radius},
                          normal);
            }
        }
        const std::uint32_t row = segments + 1;
        for (std::uint32_t ring = 0; ring < rings; ring++) {
            for (std::uint32_t segment = 0; segment < segments; segment++) {
                // b lies one ring below a. With 4 segments a row is 5 vertices: ring 1, segment 2
                // gives a = 7 and b = 12, so triangles 7, 12, 8 and 8, 12, 13.
                const std::uint32_t a = ring * row + segment, b = a + row;
                // The poles' rings would give triangles of no area: those are left out.
                if (ring != 0) {
                    mesh.indices.insert(mesh.indices.end(), {a, b, a + 1});
                }
                if (ring + 1 != rings) {
                    mesh.indices.insert(mesh.indices.end(), {a + 1, b, b + 1});
                }
            }
        }
        return mesh;
    }
} // namespace SceneViewer
