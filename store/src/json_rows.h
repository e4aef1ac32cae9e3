// Record documents in rows: a document the codec cannot read or write is the store's Unreadable.
#pragma once

#include "store/error.h"
#include "vantrel-protocol/json.h"

namespace vantrel::store {

template <class F>
auto unreadable_on_json_error(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const JsonError& e) {
    throw StoreError::unreadable(e.what());
  }
}

}  // namespace vantrel::store
