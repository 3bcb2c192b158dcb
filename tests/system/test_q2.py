"""The protocol switch commands P6000 and PMOXA through the virtual device.

One device for the module. A network connection switched by P6000 also
switches every connection accepted after it, so a test that switches one
switches it back.
"""


def test_q2_pmoxa_answers_ok_and_the_port_stays_usable(vdev):
    # The panel protocol is not linked into the daemon yet: the registry keeps
    # the port on Q3, and new connections still speak Q3.
    with vdev.q3_tcp() as c:
        assert c.ask("PMOXA") == "~01@PMOXA OK"
        assert c.ask("") == "~01@ OK"
        assert c.ask("INFO-IO?").startswith("~01@INFO-IO IN ")
    assert vdev.q3() == "~01@ OK"


def test_q2_switch_commands_take_no_parameters(vdev):
    with vdev.q3_tcp() as c:
        assert c.ask("P6000 1") == "~01@P6000 ERR 001"
        assert c.ask("PMOXA X") == "~01@PMOXA ERR 001"
        assert c.ask("") == "~01@ OK"
