// The environment, read wide and given as UTF-8, and the roots of the system
// certificate store.
#include "win.h"
// windows.h first.
#include <wincrypt.h>

#include <cstdlib>

#include "platform.h"

namespace tovi {

using namespace win;

std::string envText(const char* name) {
  // The C runtime's wide copy: the narrow one holds ANSI code-page bytes, which are not
  // UTF-8 and lose every character the code page lacks.
  const wchar_t* v = _wgetenv(widen(name).c_str());
  return v != nullptr ? narrow(v) : "";
}

std::vector<std::string> systemRootCertificates() {
  std::vector<std::string> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    if (c->dwCertEncodingType == X509_ASN_ENCODING && c->pbCertEncoded != nullptr)
      out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace tovi
