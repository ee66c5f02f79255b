// The page's files, embedded into the tool at build time (tools/web/).
#pragma once

#include <cstddef>

namespace strix::tool::view {

struct WebAsset {
    const char* path;  // as requested, e.g. "/view.js"; the page is "/index.html"
    const char* type;  // Content-Type
    const unsigned char* data;
    size_t size;
};

extern const WebAsset WEB_ASSETS[];
extern const size_t WEB_ASSET_COUNT;

}  // namespace strix::tool::view
