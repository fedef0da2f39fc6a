import tavrin
from tavrin import _lib


def test_version_is_exported():
    assert tavrin.__version__ == "2.6.19"
    assert _lib.__version__ == "2.6.19"


def test_module_is_built_against_the_stable_abi():
    assert _lib.__file__.endswith(".abi3.so")


def test_wrapper_reexports_every_public_name():
    public = {n for n in dir(_lib) if not n.startswith("_")}
    assert public <= set(dir(tavrin))
