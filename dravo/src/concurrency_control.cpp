#include "concurrency_control.hpp"

namespace dravo {

ConcurrencyControl& concurrency_control() {
  static ConcurrencyControl* cc = new ConcurrencyControl();
  return *cc;
}

}  // namespace dravo
