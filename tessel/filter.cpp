/*
 * Builds a server's call chains by folding a filter list over a function; the four typed wrappers
 * differ only in the filter hook they hand to the shared template.
 */
#include "tessel/filter.hpp"

namespace tessel {

std::vector<ServerFilterPtr>& globalServerFilters() {
  // Built on the first call, so static initialisers elsewhere can use the list whatever their
  // order.
  static std::vector<ServerFilterPtr> filters;
  return filters;
}

namespace {

template <class Fn, class Hook>
Fn wrap(const std::vector<ServerFilterPtr>& filters, Fn fn, Hook hook) {
  // With filters {A, B}, fn becomes B(fn) and then A(B(fn)), so callers get what A returned; an
  // empty list leaves fn unchanged.
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    fn = hook(**it, std::move(fn));
  }
  return fn;
}

}  // namespace

ServeFunc wrapServe(const std::vector<ServerFilterPtr>& filters, ServeFunc fn) {
  return wrap(filters, std::move(fn),
              [](ServerFilter& f, ServeFunc next) { return f.FilterServe(std::move(next)); });
}

CloseFunc wrapClose(const std::vector<ServerFilterPtr>& filters, CloseFunc fn) {
  return wrap(filters, std::move(fn),
              [](ServerFilter& f, CloseFunc next) { return f.FilterClose(std::move(next)); });
}

ServeTransportFunc wrapTransportServer(const std::vector<ServerFilterPtr>& filters,
                                       ServeTransportFunc fn) {
  return wrap(filters, std::move(fn), [](ServerFilter& f, ServeTransportFunc next) {
    return f.FilterServeTransport(std::move(next));
  });
}

RequestHandlerFunc wrapRequestHandler(const std::vector<ServerFilterPtr>& filters,
                                      RequestHandlerFunc fn) {
  return wrap(filters, std::move(fn), [](ServerFilter& f, RequestHandlerFunc next) {
    return f.FilterRequestHandler(std::move(next));
  });
}

}  // namespace tessel
