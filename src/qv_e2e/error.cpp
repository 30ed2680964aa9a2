#include "qv_e2e/error.hpp"

#include <ostream>

namespace qv_e2e {

std::string_view kind_name(E2eError::Kind kind) {
  switch (kind) {
    case E2eError::Kind::Malformed: return "Malformed";
    case E2eError::Kind::BadSignature: return "BadSignature";
    case E2eError::Kind::Rejected: return "Rejected";
    case E2eError::Kind::NoGroup: return "NoGroup";
    case E2eError::Kind::CryptoFailed: return "CryptoFailed";
    case E2eError::Kind::Refused: return "Refused";
    case E2eError::Kind::Replayed: return "Replayed";
    case E2eError::Kind::Contained: return "Contained";
    case E2eError::Kind::NotJoined: return "NotJoined";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const E2eError& e) {
  os << kind_name(e.kind);
  if (!e.text.empty()) os << " \"" << e.text << '"';
  return os;
}

}  // namespace qv_e2e
