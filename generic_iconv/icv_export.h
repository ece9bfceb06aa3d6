// The mark of the names that make up a module's interface. Modules are
// built with -fvisibility=hidden, so everything not marked stays inside.
#ifndef HKICONV_ICV_EXPORT_H
#define HKICONV_ICV_EXPORT_H

#define ICV_EXPORT __attribute__((visibility("default")))

#endif
