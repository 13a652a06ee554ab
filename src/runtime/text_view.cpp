#include "runtime/text_view.h"

namespace zmr {

std::string_view subview(std::string_view v, size_t pos, size_t n) {
    if (pos > v.size()) pos = v.size();
    const size_t left = v.size() - pos;
    return std::string_view(v.data() + pos, n < left ? n : left);
}

}  // namespace zmr
