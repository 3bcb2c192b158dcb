#!/bin/sh 

echo "Moxen config -- STATIC NET " 
ifconfig eth0 down 

ifconfig eth0 hw ether 00:AA:BB:CC:DD:EE 
ifconfig eth0 192.168.1.39 
ifconfig eth0 netmask 255.255.0.0 
ifconfig eth0 broadcast 192.168.255.255 

ifconfig eth0 up 

