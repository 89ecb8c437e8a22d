"""The keywords the engine passes to the HTTP client in `engine.core.requests`.

A host may put any client there that makes the calls the engine makes (a
post with a JSON body and a time-out, a get with a time-out): a keyword that
only requests needs is passed only to a client whose signature takes it.
"""
import inspect

# requests merges the environment's proxies into each call's own, and a key
# whose value is None takes that scheme's proxy out again. ALL_PROXY comes in
# under a key of its own, "all", which serves every scheme that has none.
_DIRECT = ("http", "https", "all")


def takes_keyword(call, name):
    """True when call takes the keyword name, by name or through **kwargs;
    false when its signature cannot be read (a builtin: not requests')."""
    try:
        parameters = inspect.signature(call).parameters.values()
    except (TypeError, ValueError):
        return False
    return any(p.name == name or p.kind is p.VAR_KEYWORD for p in parameters)


def streamed(send):
    """The keyword that has requests hand over the reply once its header is
    in, so that its body can be read within a bound."""
    return {"stream": True} if takes_keyword(send, "stream") else {}


def direct(get):
    """The keyword that has requests go direct, whatever proxies the
    environment names: for the run's own browser on this machine, which a
    proxy elsewhere cannot reach."""
    return {"proxies": dict.fromkeys(_DIRECT)} if takes_keyword(get, "proxies") else {}
