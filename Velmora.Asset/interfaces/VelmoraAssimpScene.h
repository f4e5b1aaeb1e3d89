// Assimp's scene, named only, for the module interface of model loading: importers need no
// Assimp header for it.
#pragma once

struct aiScene;
