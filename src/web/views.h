#pragma once

#include "web/http.h"

namespace rivo::web {

// The views of a page with a list, a new, an edit and a delete view.
enum class View { New, Edit, Delete, List };

// The view a request asks for: the query keys "new", "edit" and "delete", looked for in that
// order; without any of them the list. Values never choose a view. The router judges access
// with the same choice that runs the view.
inline View chooseView(const WebRequest& request) {
    if (request.hasQueryKey("new")) return View::New;
    if (request.hasQueryKey("edit")) return View::Edit;
    if (request.hasQueryKey("delete")) return View::Delete;
    return View::List;
}

}  // namespace rivo::web
