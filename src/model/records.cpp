#include "model/records.h"

namespace calverin::model {

const Error& ErrNotConfigured() {
  static const Error err = Error::Sentinel("print agent is not configured");
  return err;
}

}  // namespace calverin::model
