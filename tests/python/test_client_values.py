"""Value conversions no public method reaches yet (parameters, stored dates)."""
import datetime as dt

import pytest

_testing = pytest.importorskip("tavrin._testing")
UTC = dt.timezone.utc


@pytest.mark.parametrize(
    "value, kind, back",
    [
        (True, "Bool", True),
        (2**63, "F64", 9223372036854775808.0),
        (dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC), "DateTime",
         dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC)),
        (dt.datetime(2024, 1, 2, 3, tzinfo=dt.timezone(dt.timedelta(hours=1))), "DateTime",
         dt.datetime(2024, 1, 2, 2, tzinfo=UTC)),
        (dt.date(1969, 12, 31), "Date", dt.date(1969, 12, 31)),
        ([1.0, 2.0], "List", [1.0, 2.0]),
        ({"a": {"b": [1, None]}}, "Map", {"a": {"b": [1, None]}}),
    ],
)
def test_parameter_conversion(value, kind, back):
    assert _testing.param_kind(value) == kind
    assert _testing.param_value(value) == back


@pytest.mark.parametrize(
    "value, exc, text",
    [
        ((1.0, 2.0), ValueError, "unsupported Python value for Cypher parameter: tuple"),
        (bytearray(b"x"), ValueError, "unsupported Python value for Cypher parameter: bytearray"),
        ({1: 2}, TypeError, "'int' object cannot be converted to 'str'"),
        ([1, {"a": set()}], ValueError, "unsupported Python value for Cypher parameter: set"),
        (dt.datetime(2024, 1, 2, 3, 4, 5, 6), ValueError,
         "a datetime without a time zone names no instant; attach one (for example "
         "tzinfo=datetime.timezone.utc)"),
    ],
)
def test_parameter_errors(value, exc, text):
    with pytest.raises(exc) as info:
        _testing.param_value(value)
    assert str(info.value) == text


@pytest.mark.parametrize("make", ["list", "dict"])
def test_self_containing_parameter_raises_instead_of_recursing(make):
    if make == "list":
        loop = []
        loop.append(loop)
    else:
        loop = {}
        loop["self"] = loop
    with pytest.raises(ValueError, match="nests deeper than 64 levels"):
        _testing.param_value(loop)


def test_deep_but_finite_parameter_converts():
    v = [1]
    for _ in range(60):
        v = [v]
    assert _testing.param_kind(v) == "List"


@pytest.mark.parametrize(
    "micros, expected",
    [
        (0, dt.datetime(1970, 1, 1, tzinfo=UTC)),
        (-1, dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
        (1704164645000006, dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC)),
    ],
)
def test_stored_date_times(micros, expected):
    got = _testing.stored_date_time(micros)
    assert got == expected and got.tzinfo is UTC


@pytest.mark.parametrize("micros", [-62135596800000001, 253402300800000000, -(2**63), 2**63 - 1])
def test_out_of_range_date_time_raises(micros):
    with pytest.raises(ValueError, match="outside the years 1 to 9999"):
        _testing.stored_date_time(micros)


@pytest.mark.parametrize("days, expected", [(0, dt.date(1970, 1, 1)), (-1, dt.date(1969, 12, 31))])
def test_stored_dates(days, expected):
    assert _testing.stored_date(days) == expected


@pytest.mark.parametrize("days", [-719163, 2932897, -(2**31), 2**31 - 1])
def test_out_of_range_date_raises(days):
    with pytest.raises(ValueError, match="outside the years 1 to 9999"):
        _testing.stored_date(days)


def test_quantized_vector_shows_its_values():
    assert _testing.stored_vec_i8([-127, 0, 2], 0.5) == [-63.5, 0.0, 1.0]
